/*
 * Decides whether a bearer token is accepted, and holds the options that steer the decision. A
 * request's header lines yield the token, CheckToken splits it and verifies its signature with the
 * key of its algorithm's family, and CheckClaims then compares the time claims with the clock.
 * Refusals are collected as text in an error string, while malformed tokens raise; IsJWTTokenValid
 * turns both into false and informs the application through the events. Validate exposes the
 * signature step alone and lets exceptions through.
 */
#include "authorization/kztHTTP_JWT_Server.h"

#include <chrono>

#include "authorization/kztHTTP_JWT_Helpers.h"
#include "core/kztJSON.h"

namespace kzt {

namespace {

// A family decides which option block, key and signer a token uses; the digest size within it
// matters only to the signer.
enum TFamily { famNone, famHS, famRS, famES };

TFamily FamilyOf(TkztHTTP_JWT_Algorithm AAlgorithm) {
  switch (AAlgorithm) {
    case jwtHS256:
    case jwtHS384:
    case jwtHS512:
      return famHS;
    case jwtRS256:
    case jwtRS384:
    case jwtRS512:
      return famRS;
    case jwtES256:
    case jwtES384:
    case jwtES512:
      return famES;
    case jwtNone:
      break;
  }
  return famNone;
}

// A segment's JSON text: strict base64url holding one strict JSON object
// without repeated top-level names, so a token has one reading only.
std::string DecodeSegment(std::string_view ASegment) {
  std::string json;
  if (!kztDecodeBase64URLStrict(ASegment, json))
    throw Exception("JWT is invalid, a segment is not base64url.");
  if (!kztIsStrictJSON(json, true))
    throw Exception("JWT is invalid, a segment is not a JSON object.");
  return json;
}

// The claim's value as a number; a claim that is not a whole number raises
// the conversion error.
int64_t ClaimNumber(const std::shared_ptr<IkztObjectJSON>& ANode) {
  // The text is read before the type test so that the error can quote it. A JSON string such as
  // "123" is refused although its text would convert.
  const std::string value = ANode->GetValue();
  if (ANode->GetJSONType() != kztJSONNumber)
    throw EConvertError("'" + value + "' is not a valid integer value");
  return StrToInt64(value);
}

}  // namespace

// ---- Options ---------------------------------------------------------------------

void TkztHTTP_JWT_Server_Validations_Options::Assign(
    const TkztHTTP_JWT_Server_Validations_Options& ASource) {
  Expiration = ASource.Expiration;
  Issued = ASource.Issued;
  NotBefore = ASource.NotBefore;
}

void TkztHTTP_JWT_Server_Algorithm_Options::Assign(
    const TkztHTTP_JWT_Server_Algorithm_Options& ASource) {
  Enabled = ASource.Enabled;
}

// The parameter is the base type, so the source may belong to another family. Then only Enabled is
// copied and the secret here stays as it was.
void TkztHTTP_JWT_Server_HS_Options::Assign(const TkztHTTP_JWT_Server_Algorithm_Options& ASource) {
  TkztHTTP_JWT_Server_Algorithm_Options::Assign(ASource);
  if (auto* source = dynamic_cast<const TkztHTTP_JWT_Server_HS_Options*>(&ASource))
    Secret = source->Secret;
}

// As with the HS options, a source without a public key changes Enabled only.
void TkztHTTP_JWT_Server_PublicKey_Options::Assign(
    const TkztHTTP_JWT_Server_Algorithm_Options& ASource) {
  TkztHTTP_JWT_Server_Algorithm_Options::Assign(ASource);
  if (auto* source = dynamic_cast<const TkztHTTP_JWT_Server_PublicKey_Options*>(&ASource))
    FPublicKey.SetText(source->FPublicKey.GetText());
}

TkztHTTP_JWT_Server_Algorithms_Options::TkztHTTP_JWT_Server_Algorithms_Options()
    : FES(std::make_unique<TkztHTTP_JWT_Server_ES_Options>()),
      FHS(std::make_unique<TkztHTTP_JWT_Server_HS_Options>()),
      FRS(std::make_unique<TkztHTTP_JWT_Server_RS_Options>()) {}

// Copies into the objects already owned instead of replacing them, so references handed out by
// GetES, GetHS and GetRS stay valid.
void TkztHTTP_JWT_Server_Algorithms_Options::Assign(
    const TkztHTTP_JWT_Server_Algorithms_Options& ASource) {
  FES->Assign(*ASource.FES);
  FHS->Assign(*ASource.FHS);
  FRS->Assign(*ASource.FRS);
}

TkztHTTP_JWT_Server_Options::TkztHTTP_JWT_Server_Options()
    : FAlgorithms(std::make_unique<TkztHTTP_JWT_Server_Algorithms_Options>()),
      FValidations(std::make_unique<TkztHTTP_JWT_Server_Validations_Options>()) {}

void TkztHTTP_JWT_Server_Options::Assign(const TkztHTTP_JWT_Server_Options& ASource) {
  FAlgorithms->Assign(*ASource.FAlgorithms);
  FValidations->Assign(*ASource.FValidations);
}

// ---- Component -------------------------------------------------------------------

// The signers hold no state, so they are made with the component and shared
// by every connection thread.
TkztHTTPComponentServer_JWT::TkztHTTPComponentServer_JWT()
    : FJWTHMAC(std::make_unique<TkztHTTP_JWT_HMAC>()),
      FJWTRSA(std::make_unique<TkztHTTP_JWT_RSA>()),
      FJWTES(std::make_unique<TkztHTTP_JWT_ES>()),
      FJWTOptions(std::make_unique<TkztHTTP_JWT_Server_Options>()) {}

TkztHTTPComponentServer_JWT::~TkztHTTPComponentServer_JWT() = default;

int64_t TkztHTTPComponentServer_JWT::CurrentUnixTime() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool TkztHTTPComponentServer_JWT::CheckToken(TkztWSConnection* aConnection,
                                             const std::string& aToken, std::string& aHeader,
                                             std::string& aPayload, std::string& aError) {
  // Exactly three parts at "."; nothing else separates them.
  const size_t first = aToken.find('.');
  // Without a first dot the second search is skipped, because npos + 1 wraps to 0 and would search
  // from the start. For "aa.bbb.c" first is 2 and second is 6, so the payload segment is substr(3,
  // 3).
  const size_t second = first == std::string::npos ? first : aToken.find('.', first + 1);
  if (aToken.size() > MaxTokenLength || second == std::string::npos ||
      aToken.find('.', second + 1) != std::string::npos)
    throw Exception("JWT is invalid, cannot be splitted.");
  // The views point into aToken. The signature is verified over these encoded segments, not over
  // the decoded JSON, because that is what was signed.
  const std::string_view token(aToken);
  const std::string_view headerSegment = token.substr(0, first);
  const std::string_view payloadSegment = token.substr(first + 1, second - first - 1);
  const std::string_view signatureSegment = token.substr(second + 1);

  // Both texts are filled before the signature is checked, so a caller may hold them even when the
  // result is false; until it is true they are unverified input.
  aHeader = DecodeSegment(headerSegment);
  aPayload = DecodeSegment(payloadSegment);

  TkztJSON header;
  header.Read(aHeader);
  // A missing alg, one that is not a string and an unknown name all leave jwtNone, which has no
  // family and raises in the switch below.
  TkztHTTP_JWT_Algorithm alg = jwtNone;
  if (auto node = header.GetNode("alg"); node && node->GetJSONType() == kztJSONString)
    alg = kztGetJWTAlgorithmFromName(node->GetValue());

  const TkztHTTP_JWT_Server_Algorithms_Options& algorithms = FJWTOptions->GetAlgorithms();
  // A copy of the configured text: the event below may replace it for this token without touching
  // options that other threads are reading.
  std::string key;
  const TFamily family = FamilyOf(alg);
  switch (family) {
    case famHS:
      if (!algorithms.GetHS().Enabled) {
        aError += "HS Algorithm not supported";
        return false;
      }
      key = algorithms.GetHS().Secret;
      break;
    case famRS:
      if (!algorithms.GetRS().Enabled) {
        aError += "RS Algorithm not supported";
        return false;
      }
      key = algorithms.GetRS().GetPublicKey().GetText();
      break;
    case famES:
      if (!algorithms.GetES().Enabled) {
        aError += "ES Algorithm not supported";
        return false;
      }
      key = algorithms.GetES().GetPublicKey().GetText();
      break;
    case famNone:
      throw Exception("JWT cannot be validated");
  }
  // Runs only for an enabled family and before the empty-key tests, so a handler can supply a key
  // where the options hold none.
  if (OnJWTBeforeValidateSignature)
    OnJWTBeforeValidateSignature(this, aConnection, aHeader, aPayload, key);

  // A family without a key is not set up: a server configured for RS or ES
  // only never checks an HS token against an empty secret, and an HS secret
  // that is a PEM text (a public key) is no secret.
  switch (family) {
    case famHS:
      if (key.empty() || kztIsPEMText(key)) {
        aError += "HS Algorithm not supported";
        return false;
      }
      return FJWTHMAC->Validate(headerSegment, payloadSegment, alg, key, signatureSegment);
    case famRS:
      if (key.empty()) {
        aError += "RS Algorithm not supported";
        return false;
      }
      return FJWTRSA->Validate(headerSegment, payloadSegment, alg, key, signatureSegment);
    case famES:
      if (key.empty()) {
        aError += "ES Algorithm not supported";
        return false;
      }
      return FJWTES->Validate(headerSegment, payloadSegment, alg, key, signatureSegment);
    case famNone:
      break;
  }
  return false;
}

// A claim is tested only if its option is on and the payload holds it; an absent claim passes. The
// tests do not stop at the first failure, so aError can list several. With the clock at 1000, an
// iat or nbf of 1000 passes and 1001 fails, while an exp of 1000 passes and 999 fails. A claim
// that is not a whole number raises out of here.
bool TkztHTTPComponentServer_JWT::CheckClaims(const std::string& aPayload, std::string& aError) {
  TkztJSON payload;
  payload.Read(aPayload);
  const TkztHTTP_JWT_Server_Validations_Options& validations = FJWTOptions->GetValidations();
  bool result = true;
  if (validations.Issued)
    if (auto node = payload.GetNode("iat"); node && CurrentUnixTime() < ClaimNumber(node)) {
      aError += "Invalid iat value. ";
      result = false;
    }
  if (validations.NotBefore)
    if (auto node = payload.GetNode("nbf"); node && CurrentUnixTime() < ClaimNumber(node)) {
      aError += "Invalid nbf value. ";
      result = false;
    }
  if (validations.Expiration)
    if (auto node = payload.GetNode("exp"); node && CurrentUnixTime() > ClaimNumber(node)) {
      aError += "Invalid exp value. ";
      result = false;
    }
  return result;
}

// CheckToken appends to aError, so it is cleared first. The event handler gets a null connection
// on this path.
bool TkztHTTPComponentServer_JWT::Validate(const std::string& aJWT, std::string& aHeader,
                                           std::string& aPayload, std::string& aError) {
  aError.clear();
  return CheckToken(nullptr, aJWT, aHeader, aPayload, aError);
}

bool TkztHTTPComponentServer_JWT::IsJWTTokenValid(TkztWSConnection* aConnection,
                                                  TkztHeaderLines aHeaders) {
  bool cancel = false;
  if (OnJWTBeforeRequest) {
    OnJWTBeforeRequest(this, aConnection, aHeaders, cancel);
    if (cancel) return true;
  }
  if (!kztHasAuthorization(aHeaders)) return false;
  const std::string token = kztGetBearerToken(aHeaders);
  // An Authorization header that yields no bearer token is refused here, before the token events
  // run.
  return !token.empty() && IsJWTTokenValid(aConnection, token);
}

bool TkztHTTPComponentServer_JWT::IsJWTTokenValid(TkztWSConnection* aConnection,
                                                  const std::string& aToken) {
  bool result = false;
  try {
    bool cancel = false;
    if (OnJWTBeforeValidateToken) {
      OnJWTBeforeValidateToken(this, aConnection, aToken, cancel);
      if (cancel) return false;
    }
    std::string header, payload, error;
    const bool signature = CheckToken(aConnection, aToken, header, payload, error);
    // CheckToken gives a reason only for a refused family; a plain mismatch gets its text here, so
    // the event below has one to show.
    if (!signature && error.empty()) error = "Invalid signature";
    // Claims are read only from a payload whose signature has been verified.
    if (signature) result = CheckClaims(payload, error);
    if (OnJWTAfterValidateToken)
      OnJWTAfterValidateToken(this, aConnection, aToken, header, payload, error, result);
  } catch (Exception& e) {
    // Needed because result may already be true when the event handler throws; an exception must
    // end in a refusal.
    result = false;
    if (OnJWTException) OnJWTException(this, aConnection, e);
  } catch (const std::exception& e) {
    // Not one of the library's own (memory, say): reported the same way.
    result = false;
    // The event takes the library's own Exception type, so only the message is carried over.
    Exception wrapped(e.what());
    if (OnJWTException) OnJWTException(this, aConnection, wrapped);
  }
  return result;
}

}  // namespace kzt
