// Token parsing and validation take any bytes: the validator answers, it
// never crashes, and what it accepts is a well-formed token. The segment
// decoder and the JSON check are driven directly too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "authorization/kztHTTP_JWT_Classes.h"
#include "authorization/kztHTTP_JWT_Helpers.h"
#include "authorization/kztHTTP_JWT_Server.h"

namespace {

const char* kES256Public =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEt6P40Sz/phI6rB+zkz3mJsM3Pdpj\n"
    "oiIZ92fMUmcq/6Pd+FyQX8FPI45nE/bdv1890znaKWeA/9/5rF1oY3NVNQ==\n"
    "-----END PUBLIC KEY-----\n";
const char* kRSAPublic =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAofgWCuLjybRlzo0tZWJj\n"
    "NiuSfb4p4fAkd/wWJcyQoTbji9k0l8W26mPddxHmfHQp+Vaw+4qPCJrcS2mJPMEz\n"
    "P1Pt0Bm4d4QlL+yRT+SFd2lZS+pCgNMsD1W/YpRPEwOWvG6b32690r2jZ47soMZo\n"
    "9wGzjb/7OMg0LOL+bSf63kpaSHSXndS5z5rexMdbBYUsLA9e+KXBdQOS+UTo7WTB\n"
    "EMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6/I5IhlJH7aGhyxX\n"
    "FvUK+DWNmoudF8NAco9/h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXp\n"
    "oQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

kzt::TkztHTTPComponentServer_JWT& Validator() {
  static kzt::TkztHTTPComponentServer_JWT* validator = [] {
    auto* v = new kzt::TkztHTTPComponentServer_JWT();
    auto& algorithms = v->GetJWTOptions().GetAlgorithms();
    algorithms.GetHS().Secret = "fuzz-secret";
    algorithms.GetES().GetPublicKey().SetText(kES256Public);
    algorithms.GetRS().GetPublicKey().SetText(kRSAPublic);
    return v;
  }();
  return *validator;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string input(reinterpret_cast<const char*>(Data), Size);
  std::string decoded;
  if (kzt::kztDecodeBase64URLStrict(input, decoded) && kzt::kztEncodeBase64URL(decoded) != input)
    std::abort();  // a strict segment has exactly one text
  kzt::kztIsStrictJSON(input, true);
  kzt::kztJWTDecodeSegment(input);

  kzt::TkztHTTPComponentServer_JWT& validator = Validator();
  const bool valid = validator.IsJWTTokenValid(nullptr, input);
  if (valid) {
    std::string header, payload, error;
    if (!validator.Validate(input, header, payload, error)) std::abort();
    if (!kzt::kztIsStrictJSON(header, true) || !kzt::kztIsStrictJSON(payload, true)) std::abort();
  }
  // The claims model takes any custom value and still writes valid JSON.
  kzt::TkztHTTP_JWTPayload claims;
  claims.iss = input;
  claims.AddKeyValue(input.substr(0, Size / 2), input.substr(Size / 2));
  if (!kzt::kztIsStrictJSON(claims.GetJSONText(), true)) std::abort();
  return 0;
}
