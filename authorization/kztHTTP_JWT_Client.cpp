/*
 * Makes a signed JWT from the options held here and hands it to the base class's token or error
 * report within the same call. Start calls Sign, which holds a lock while it stamps the time
 * claims and picks a signing method by the header's algorithm. That method applies the OpenSSL
 * settings, builds the signing input, signs its bytes and appends the signature as the third
 * segment. The options own their parts and copy values into them, so references from the getters
 * outlive an Assign.
 */
#include "authorization/kztHTTP_JWT_Client.h"

#include <chrono>

#include "authorization/kztHTTP_JWT_Helpers.h"
#include "core/kztBase_Helpers.h"
#include "platform/net/kztIdSSLOpenSSLHeaders.h"

namespace kzt {

namespace {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TBytes BytesOf(const std::string& AText) {
  return TBytes(AText.begin(), AText.end());
}

}  // namespace

TkztHTTP_JWT_Client_Algorithms_Options::TkztHTTP_JWT_Client_Algorithms_Options()
    : FES(std::make_unique<TkztHTTP_JWT_Client_ES_Options>()),
      FHS(std::make_unique<TkztHTTP_JWT_Client_HS_Options>()),
      FRS(std::make_unique<TkztHTTP_JWT_Client_RS_Options>()) {}

void TkztHTTP_JWT_Client_Algorithms_Options::Assign(
    const TkztHTTP_JWT_Client_Algorithms_Options& ASource) {
  FES->Assign(*ASource.FES);
  FHS->Assign(*ASource.FHS);
  FRS->Assign(*ASource.FRS);
}

TkztHTTP_JWT_Client_Options::TkztHTTP_JWT_Client_Options()
    : FAlgorithms(std::make_unique<TkztHTTP_JWT_Client_Algorithms_Options>()),
      FHeader(std::make_unique<TkztHTTP_JWTHeader>()),
      FOpenSSL_Options(std::make_unique<TkztSocketOpenSSL_Options>()),
      FPayload(std::make_unique<TkztHTTP_JWTPayload>()) {
  FOpenSSL_Options->APIVersion = oslAPI_3_0;
}

TkztHTTP_JWT_Client_Options::~TkztHTTP_JWT_Client_Options() = default;

void TkztHTTP_JWT_Client_Options::Assign(const TkztHTTP_JWT_Client_Options& ASource) {
  FHeader->Assign(*ASource.FHeader);
  FPayload->Assign(*ASource.FPayload);
  FAlgorithms->Assign(*ASource.FAlgorithms);
  RefreshTokenAfter = ASource.RefreshTokenAfter;
  FOpenSSL_Options->Assign(*ASource.FOpenSSL_Options);
}

TkztHTTPComponentClient_JWT::TkztHTTPComponentClient_JWT()
    : FJWTHMAC(std::make_unique<TkztHTTP_JWT_HMAC>()),
      FJWTRSA(std::make_unique<TkztHTTP_JWT_RSA>()),
      FJWTES(std::make_unique<TkztHTTP_JWT_ES>()),
      FJWTOptions(std::make_unique<TkztHTTP_JWT_Client_Options>()) {}

TkztHTTPComponentClient_JWT::~TkztHTTPComponentClient_JWT() = default;

// Only Sign runs inside the try: an exception raised by the token report further down is not
// turned into a "JWT Error". The signing lock is already released by then, so a handler may call
// Sign again without deadlock.
void TkztHTTPComponentClient_JWT::Start() {
  std::string token;
  try {
    token = Sign();
  } catch (const Exception& e) {
    DoAuthTokenError("JWT Error", e.Message, "");
    return;
  } catch (const std::exception& e) {
    DoAuthTokenError("JWT Error", e.what(), "");
    return;
  }
  // Sign gives an empty text for jwtNone, so an unsigned token ends as an error and is never
  // reported as a token.
  if (token.empty())
    DoAuthTokenError("JWT Error", "JWT Token cannot be empty.", "");
  else
    DoAuthToken("Bearer", token, "");
}

std::string TkztHTTPComponentClient_JWT::Sign() {
  // Held until the signature is done, because the claims written below are read again when the
  // payload is serialised. The mutex is not recursive, so an override of SignHS, SignRS or SignES
  // must not call Sign.
  std::lock_guard<std::mutex> lock(FSignLock);
  TkztHTTP_JWT_Client_Options& options = *FJWTOptions;
  // At 0 or below, iat and exp keep the values the caller set. With 300 at second 1000000, iat
  // becomes 1000000 and exp 1000300.
  if (options.RefreshTokenAfter > 0) {
    options.GetPayload().iat = UnixNow();
    options.GetPayload().exp = UnixNow() + options.RefreshTokenAfter;
  }
  switch (options.GetHeader().alg) {
    case jwtHS256:
    case jwtHS384:
    case jwtHS512:
      return SignHS();
    case jwtRS256:
    case jwtRS384:
    case jwtRS512:
      return SignRS();
    case jwtES256:
    case jwtES384:
    case jwtES512:
      return SignES();
    case jwtNone:
      break;
  }
  return {};
}

// Runs first in the three signing methods, before the signer starts OpenSSL. A LibPath other than
// the two tested here leaves the library folder as it was.
void TkztHTTPComponentClient_JWT::ApplyOpenSSLOptions() {
  const TkztSocketOpenSSL_Options& ssl = FJWTOptions->GetOpenSSL_Options();
  kztRequestOpenSSLAPIVersion(static_cast<uint8_t>(ssl.APIVersion));
  if (ssl.LibPath == oslpDefaultFolder)
    kztSetOpenSSLLibraryFolder(kztProgramFolder());
  else if (ssl.LibPath == oslpCustomPath)
    kztSetOpenSSLLibraryFolder(ssl.LibPathCustom);
}

std::string TkztHTTPComponentClient_JWT::SigningInput() {
  return kztJWTEncodeSegment(FJWTOptions->GetHeader().GetJSONText()) + "." +
         kztJWTEncodeSegment(FJWTOptions->GetPayload().GetJSONText());
}

std::string TkztHTTPComponentClient_JWT::Token(const std::string& AInput,
                                               const TBytes& ASignature) {
  return AInput + "." + kztBase64ToBase64URL(kztEncodeBase64Bytes(ASignature));
}

// The secret's bytes are the HMAC key as they stand, with no base64 decoding. A subclass that
// calls this with an algorithm outside the HS family gets HS256 through the default branch.
std::string TkztHTTPComponentClient_JWT::SignHS() {
  ApplyOpenSSLOptions();
  const TBytes key = BytesOf(FJWTOptions->GetAlgorithms().GetHS().Secret);
  // Built once, then both signed and returned, so the signature covers exactly the text that goes
  // into the token.
  const std::string input = SigningInput();
  const TBytes data = BytesOf(input);
  switch (FJWTOptions->GetHeader().alg) {
    case jwtHS384:
      return Token(input, FJWTHMAC->SignHMAC384(data, key));
    case jwtHS512:
      return Token(input, FJWTHMAC->SignHMAC512(data, key));
    default:
      return Token(input, FJWTHMAC->SignHMAC256(data, key));
  }
}

std::string TkztHTTPComponentClient_JWT::SignRS() {
  ApplyOpenSSLOptions();
  // The signer takes the PEM text itself, line breaks included, as bytes.
  const TBytes key = BytesOf(FJWTOptions->GetAlgorithms().GetRS().GetPrivateKey().GetText());
  const std::string input = SigningInput();
  const TBytes data = BytesOf(input);
  switch (FJWTOptions->GetHeader().alg) {
    case jwtRS384:
      return Token(input, FJWTRSA->SignRSA384(data, key));
    case jwtRS512:
      return Token(input, FJWTRSA->SignRSA512(data, key));
    default:
      return Token(input, FJWTRSA->SignRSA256(data, key));
  }
}

// The signer returns r and s as fixed-length halves, not DER, so the bytes can go into the token
// unchanged: 64 of them for ES256.
std::string TkztHTTPComponentClient_JWT::SignES() {
  ApplyOpenSSLOptions();
  const TBytes key = BytesOf(FJWTOptions->GetAlgorithms().GetES().GetPrivateKey().GetText());
  const std::string input = SigningInput();
  const TBytes data = BytesOf(input);
  switch (FJWTOptions->GetHeader().alg) {
    case jwtES384:
      return Token(input, FJWTES->SignES384(data, key));
    case jwtES512:
      return Token(input, FJWTES->SignES512(data, key));
    default:
      return Token(input, FJWTES->SignES256(data, key));
  }
}

}  // namespace kzt
