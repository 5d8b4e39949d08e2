// A token provider that makes and signs its own JWT: Start builds the token
// from the options and reports it at once, on the calling thread, through
// OnAuthToken ("Bearer"), or a failure through OnAuthTokenError. It never
// contacts a server.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "authorization/kztHTTP_JWT_Classes.h"
#include "authorization/kztHTTP_JWT_ES.h"
#include "authorization/kztHTTP_JWT_HMAC.h"
#include "authorization/kztHTTP_JWT_RSA.h"
#include "core/kztHTTP_Classes.h"
#include "core/kztSocket_Classes.h"
#include "platform/Classes.h"

namespace kzt {

class TkztHTTP_JWT_Client_Algorithm_Options {
 public:
  virtual ~TkztHTTP_JWT_Client_Algorithm_Options() = default;
};

class TkztHTTP_JWT_Client_HS_Options : public TkztHTTP_JWT_Client_Algorithm_Options {
 public:
  virtual void Assign(const TkztHTTP_JWT_Client_HS_Options& ASource) { Secret = ASource.Secret; }

  // An empty secret is allowed: the token is signed with an empty key.
  std::string Secret;
};

// The PEM text of a private key, as lines.
class TkztHTTP_JWT_Client_PrivateKey_Options : public TkztHTTP_JWT_Client_Algorithm_Options {
 public:
  virtual void Assign(const TkztHTTP_JWT_Client_PrivateKey_Options& ASource) {
    FPrivateKey.SetText(ASource.FPrivateKey.GetText());
  }

  TStringList& GetPrivateKey() { return FPrivateKey; }
  const TStringList& GetPrivateKey() const { return FPrivateKey; }
  void SetPrivateKey(const TStrings& AValue) { FPrivateKey.SetText(AValue.GetText()); }

 private:
  TStringList FPrivateKey;
};
class TkztHTTP_JWT_Client_RS_Options : public TkztHTTP_JWT_Client_PrivateKey_Options {};
class TkztHTTP_JWT_Client_ES_Options : public TkztHTTP_JWT_Client_PrivateKey_Options {};

class TkztHTTP_JWT_Client_Algorithms_Options {
 public:
  TkztHTTP_JWT_Client_Algorithms_Options();
  virtual ~TkztHTTP_JWT_Client_Algorithms_Options() = default;
  virtual void Assign(const TkztHTTP_JWT_Client_Algorithms_Options& ASource);

  TkztHTTP_JWT_Client_ES_Options& GetES() { return *FES; }
  void SetES(const TkztHTTP_JWT_Client_ES_Options& AValue) { FES->Assign(AValue); }
  TkztHTTP_JWT_Client_HS_Options& GetHS() { return *FHS; }
  void SetHS(const TkztHTTP_JWT_Client_HS_Options& AValue) { FHS->Assign(AValue); }
  TkztHTTP_JWT_Client_RS_Options& GetRS() { return *FRS; }
  void SetRS(const TkztHTTP_JWT_Client_RS_Options& AValue) { FRS->Assign(AValue); }

 private:
  std::unique_ptr<TkztHTTP_JWT_Client_ES_Options> FES;
  std::unique_ptr<TkztHTTP_JWT_Client_HS_Options> FHS;
  std::unique_ptr<TkztHTTP_JWT_Client_RS_Options> FRS;
};

class TkztHTTP_JWT_Client_Options {
 public:
  // OpenSSL generation 3.0, the one the system's libraries provide.
  TkztHTTP_JWT_Client_Options();
  virtual ~TkztHTTP_JWT_Client_Options();
  // Header and payload claims, keys, RefreshTokenAfter and the OpenSSL
  // options; the custom claims of header and payload are not copied.
  virtual void Assign(const TkztHTTP_JWT_Client_Options& ASource);

  TkztHTTP_JWT_Client_Algorithms_Options& GetAlgorithms() { return *FAlgorithms; }
  void SetAlgorithms(const TkztHTTP_JWT_Client_Algorithms_Options& AValue) {
    FAlgorithms->Assign(AValue);
  }
  TkztHTTP_JWTHeader& GetHeader() { return *FHeader; }
  void SetHeader(const TkztHTTP_JWTHeader& AValue) { FHeader->Assign(AValue); }
  TkztSocketOpenSSL_Options& GetOpenSSL_Options() { return *FOpenSSL_Options; }
  void SetOpenSSL_Options(const TkztSocketOpenSSL_Options& AValue) {
    FOpenSSL_Options->Assign(AValue);
  }
  TkztHTTP_JWTPayload& GetPayload() { return *FPayload; }
  void SetPayload(const TkztHTTP_JWTPayload& AValue) { FPayload->Assign(AValue); }

  // Seconds; above 0, each token gets "iat" now and "exp" this much later.
  int32_t RefreshTokenAfter = 0;

 private:
  std::unique_ptr<TkztHTTP_JWT_Client_Algorithms_Options> FAlgorithms;
  std::unique_ptr<TkztHTTP_JWTHeader> FHeader;
  std::unique_ptr<TkztSocketOpenSSL_Options> FOpenSSL_Options;
  std::unique_ptr<TkztHTTP_JWTPayload> FPayload;
};

class TkztHTTPComponentClient_JWT : public TkztHTTPComponentClientAuthToken_Base {
 public:
  TkztHTTPComponentClient_JWT();
  ~TkztHTTPComponentClient_JWT() override;

  TkztHTTP_JWT_Client_Options& GetJWTOptions() { return *FJWTOptions; }
  void SetJWTOptions(const TkztHTTP_JWT_Client_Options& AValue) { FJWTOptions->Assign(AValue); }

  // Signs a token and reports it (OnAuthToken, "Bearer") or the failure
  // (OnAuthTokenError, "JWT Error"); never raises for a signing failure.
  void Start() override;
  // The token by the header's algorithm; empty for jwtNone. Raises the
  // signer's errors. Calls of several threads take turns, since each may
  // write the payload's time claims.
  std::string Sign();

  int32_t GetRefreshTokenAfter() const override { return FJWTOptions->RefreshTokenAfter; }

 protected:
  virtual std::string SignHS();
  virtual std::string SignRS();
  virtual std::string SignES();

 private:
  // Applies the OpenSSL options to the process-wide loader settings.
  void ApplyOpenSSLOptions();
  // header segment "." payload segment.
  std::string SigningInput();
  std::string Token(const std::string& AInput, const TBytes& ASignature);

  std::mutex FSignLock;  // guards the payload's iat and exp while a token is made
  std::unique_ptr<TkztHTTP_JWT_HMAC> FJWTHMAC;
  std::unique_ptr<TkztHTTP_JWT_RSA> FJWTRSA;
  std::unique_ptr<TkztHTTP_JWT_ES> FJWTES;
  std::unique_ptr<TkztHTTP_JWT_Client_Options> FJWTOptions;
};

}  // namespace kzt
