// RS256, RS384 and RS512: RSASSA-PKCS1-v1_5 signatures of the compact form.
#pragma once

#include <string>
#include <string_view>

#include "authorization/kztHTTP_JWT_Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

class TkztHTTP_JWT_RSA : public TkztHTTP_JWT_Base {
 public:
  // The signature of the data with the PEM private key (PKCS#8 or PKCS#1)
  // given as its UTF-8 bytes.
  TBytes SignRSA256(const TBytes& AData, const TBytes& AKey);
  TBytes SignRSA384(const TBytes& AData, const TBytes& AKey);
  TBytes SignRSA512(const TBytes& AData, const TBytes& AKey);

  // True when the signature segment verifies over "header.payload" with the
  // PEM public key (SubjectPublicKeyInfo or PKCS#1); a signature that does
  // not match is False, an unreadable key raises "Cannot Load Public Key.".
  bool ValidateRSA256(std::string_view AHeader, std::string_view APayload,
                      std::string_view ASignature, const std::string& APublicKey);
  bool ValidateRSA384(std::string_view AHeader, std::string_view APayload,
                      std::string_view ASignature, const std::string& APublicKey);
  bool ValidateRSA512(std::string_view AHeader, std::string_view APayload,
                      std::string_view ASignature, const std::string& APublicKey);

  // Another algorithm raises "Invalid JWT [RSA] Algorithm".
  bool Validate(std::string_view AHeader, std::string_view APayload,
                TkztHTTP_JWT_Algorithm AAlgorithm, const std::string& APublicKey,
                std::string_view ASignature);

 protected:
  virtual TBytes DoSign(std::string_view AData, std::string_view AKey,
                        TkztHTTP_JWT_Algorithm AAlgorithm);
};

}  // namespace kzt
