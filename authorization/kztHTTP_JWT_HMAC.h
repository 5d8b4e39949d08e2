// HS256, HS384 and HS512: HMAC signatures of the compact form.
#pragma once

#include <string>
#include <string_view>

#include "authorization/kztHTTP_JWT_Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

class TkztHTTP_JWT_HMAC : public TkztHTTP_JWT_Base {
 public:
  // The HMAC of the data with the key bytes.
  TBytes SignHMAC256(const TBytes& AData, const TBytes& AKey);
  TBytes SignHMAC384(const TBytes& AData, const TBytes& AKey);
  TBytes SignHMAC512(const TBytes& AData, const TBytes& AKey);

  // True when the signature segment is the base64url HMAC of "header.payload"
  // under the secret's UTF-8 bytes. Compared in constant time. A secret that
  // is a PEM text is refused (False): a public key is no shared secret.
  bool ValidateHMAC256(std::string_view AHeader, std::string_view APayload,
                       std::string_view ASignature, const std::string& ASecret);
  bool ValidateHMAC384(std::string_view AHeader, std::string_view APayload,
                       std::string_view ASignature, const std::string& ASecret);
  bool ValidateHMAC512(std::string_view AHeader, std::string_view APayload,
                       std::string_view ASignature, const std::string& ASecret);

  // Both for one algorithm of the family; another algorithm raises
  // "Invalid JWT [HMAC] Algorithm".
  bool Validate(std::string_view AHeader, std::string_view APayload,
                TkztHTTP_JWT_Algorithm AAlgorithm, const std::string& ASecret,
                std::string_view ASignature);

 protected:
  virtual TBytes DoSign(std::string_view AData, std::string_view AKey,
                        TkztHTTP_JWT_Algorithm AAlgorithm);
};

// A secret that begins like a PEM text ("-----BEGIN").
bool kztIsPEMText(std::string_view AText);

}  // namespace kzt
