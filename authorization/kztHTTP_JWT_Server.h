// The server's bearer-token validator: a token is split, its signature is
// checked with the configured secret or public key of its algorithm's family,
// then its time claims against the current time. The application may step in
// through five events. Called on the threads that serve connections, possibly
// several at once; the options are read without a lock, so they are set
// before the server starts.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "authorization/kztHTTP_JWT_ES.h"
#include "authorization/kztHTTP_JWT_HMAC.h"
#include "authorization/kztHTTP_JWT_RSA.h"
#include "core/kztHTTP_Classes.h"
#include "core/kztHTTP_Helpers.h"
#include "platform/Classes.h"
#include "server/kztWebSocket_Server_Base.h"

namespace kzt {

class TkztHTTP_JWT_Server_Validations_Options {
 public:
  virtual ~TkztHTTP_JWT_Server_Validations_Options() = default;
  virtual void Assign(const TkztHTTP_JWT_Server_Validations_Options& ASource);

  bool Expiration = true;  // "exp": refused once the current second is past it
  bool Issued = true;      // "iat": refused while it lies in the future
  bool NotBefore = true;   // "nbf": refused while it lies in the future
};

class TkztHTTP_JWT_Server_Algorithm_Options {
 public:
  virtual ~TkztHTTP_JWT_Server_Algorithm_Options() = default;
  virtual void Assign(const TkztHTTP_JWT_Server_Algorithm_Options& ASource);

  bool Enabled = true;
};

class TkztHTTP_JWT_Server_HS_Options : public TkztHTTP_JWT_Server_Algorithm_Options {
 public:
  void Assign(const TkztHTTP_JWT_Server_Algorithm_Options& ASource) override;

  std::string Secret;
};

// The PEM text of a public key, as lines.
class TkztHTTP_JWT_Server_PublicKey_Options : public TkztHTTP_JWT_Server_Algorithm_Options {
 public:
  void Assign(const TkztHTTP_JWT_Server_Algorithm_Options& ASource) override;

  TStringList& GetPublicKey() { return FPublicKey; }
  const TStringList& GetPublicKey() const { return FPublicKey; }
  void SetPublicKey(const TStrings& AValue) { FPublicKey.Assign(AValue); }

 private:
  TStringList FPublicKey;
};
class TkztHTTP_JWT_Server_RS_Options : public TkztHTTP_JWT_Server_PublicKey_Options {};
class TkztHTTP_JWT_Server_ES_Options : public TkztHTTP_JWT_Server_PublicKey_Options {};

class TkztHTTP_JWT_Server_Algorithms_Options {
 public:
  TkztHTTP_JWT_Server_Algorithms_Options();
  virtual ~TkztHTTP_JWT_Server_Algorithms_Options() = default;
  virtual void Assign(const TkztHTTP_JWT_Server_Algorithms_Options& ASource);

  TkztHTTP_JWT_Server_ES_Options& GetES() { return *FES; }
  const TkztHTTP_JWT_Server_ES_Options& GetES() const { return *FES; }
  void SetES(const TkztHTTP_JWT_Server_ES_Options& AValue) { FES->Assign(AValue); }
  TkztHTTP_JWT_Server_HS_Options& GetHS() { return *FHS; }
  const TkztHTTP_JWT_Server_HS_Options& GetHS() const { return *FHS; }
  void SetHS(const TkztHTTP_JWT_Server_HS_Options& AValue) { FHS->Assign(AValue); }
  TkztHTTP_JWT_Server_RS_Options& GetRS() { return *FRS; }
  const TkztHTTP_JWT_Server_RS_Options& GetRS() const { return *FRS; }
  void SetRS(const TkztHTTP_JWT_Server_RS_Options& AValue) { FRS->Assign(AValue); }

 private:
  std::unique_ptr<TkztHTTP_JWT_Server_ES_Options> FES;
  std::unique_ptr<TkztHTTP_JWT_Server_HS_Options> FHS;
  std::unique_ptr<TkztHTTP_JWT_Server_RS_Options> FRS;
};

class TkztHTTP_JWT_Server_Options {
 public:
  TkztHTTP_JWT_Server_Options();
  virtual ~TkztHTTP_JWT_Server_Options() = default;
  virtual void Assign(const TkztHTTP_JWT_Server_Options& ASource);

  TkztHTTP_JWT_Server_Algorithms_Options& GetAlgorithms() { return *FAlgorithms; }
  const TkztHTTP_JWT_Server_Algorithms_Options& GetAlgorithms() const { return *FAlgorithms; }
  void SetAlgorithms(const TkztHTTP_JWT_Server_Algorithms_Options& AValue) {
    FAlgorithms->Assign(AValue);
  }
  TkztHTTP_JWT_Server_Validations_Options& GetValidations() { return *FValidations; }
  const TkztHTTP_JWT_Server_Validations_Options& GetValidations() const { return *FValidations; }
  void SetValidations(const TkztHTTP_JWT_Server_Validations_Options& AValue) {
    FValidations->Assign(AValue);
  }

 private:
  std::unique_ptr<TkztHTTP_JWT_Server_Algorithms_Options> FAlgorithms;
  std::unique_ptr<TkztHTTP_JWT_Server_Validations_Options> FValidations;
};

class TkztHTTPComponentServer_JWT;

// Cancel True accepts the request without any check.
using TkztHTTPJWTBeforeRequestEvent =
    std::function<void(TkztHTTPComponentServer_JWT* Sender, TkztWSConnection* aConnection,
                       TkztHeaderLines aHeaders, bool& Cancel)>;
// The verdict of the checks, which the handler may change either way.
using TkztHTTPJWTAfterValidateTokenEvent =
    std::function<void(TkztHTTPComponentServer_JWT* Sender, TkztWSConnection* aConnection,
                       const std::string& aToken, const std::string& aHeader,
                       const std::string& aPayload, const std::string& aError, bool& Valid)>;
// May replace the secret or public key text the signature is checked with.
using TkztHTTPJWTBeforeValidateSignatureEvent = std::function<void(
    TkztHTTPComponentServer_JWT* Sender, TkztWSConnection* aConnection, const std::string& aHeader,
    const std::string& aPayload, std::string& Secret)>;
// Cancel True refuses the token unchecked.
using TkztHTTPJWTBeforeValidateTokenEvent =
    std::function<void(TkztHTTPComponentServer_JWT* Sender, TkztWSConnection* aConnection,
                       const std::string& aToken, bool& Cancel)>;
using TkztHTTPJWTExceptionEvent = std::function<void(TkztHTTPComponentServer_JWT* Sender,
                                                     TkztWSConnection* aConnection, Exception& E)>;

class TkztHTTPComponentServer_JWT : public TkztHTTPComponentServerAuthToken_Base,
                                    public IkztWSServerJWTValidator {
 public:
  TkztHTTPComponentServer_JWT();
  ~TkztHTTPComponentServer_JWT() override;

  TkztHTTP_JWT_Server_Options& GetJWTOptions() { return *FJWTOptions; }
  const TkztHTTP_JWT_Server_Options& GetJWTOptions() const { return *FJWTOptions; }
  void SetJWTOptions(const TkztHTTP_JWT_Server_Options& AValue) { FJWTOptions->Assign(AValue); }

  // The bearer token of the request's header lines; False without one.
  bool IsJWTTokenValid(TkztWSConnection* aConnection, TkztHeaderLines aHeaders) override;
  // Signature, then time claims; every error becomes OnJWTException and False.
  bool IsJWTTokenValid(TkztWSConnection* aConnection, const std::string& aToken) override;
  // The signature check alone, with OnJWTBeforeValidateSignature as the only
  // event; aHeader and aPayload get the decoded JSON texts; errors are raised.
  bool Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload,
                std::string& aError);

  TkztHTTPJWTBeforeRequestEvent OnJWTBeforeRequest;
  TkztHTTPJWTAfterValidateTokenEvent OnJWTAfterValidateToken;
  TkztHTTPJWTBeforeValidateSignatureEvent OnJWTBeforeValidateSignature;
  TkztHTTPJWTBeforeValidateTokenEvent OnJWTBeforeValidateToken;
  TkztHTTPJWTExceptionEvent OnJWTException;

  // Longer tokens are refused before anything is decoded.
  size_t MaxTokenLength = 16384;

 protected:
  // Whole seconds since 1970-01-01 UTC.
  virtual int64_t CurrentUnixTime() const;
  bool CheckToken(TkztWSConnection* aConnection, const std::string& aToken, std::string& aHeader,
                  std::string& aPayload, std::string& aError);
  bool CheckClaims(const std::string& aPayload, std::string& aError);

 private:
  std::unique_ptr<TkztHTTP_JWT_HMAC> FJWTHMAC;
  std::unique_ptr<TkztHTTP_JWT_RSA> FJWTRSA;
  std::unique_ptr<TkztHTTP_JWT_ES> FJWTES;
  std::unique_ptr<TkztHTTP_JWT_Server_Options> FJWTOptions;
};

}  // namespace kzt
