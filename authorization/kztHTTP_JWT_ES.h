// ES256, ES384 and ES512: ECDSA signatures of the compact form in the JOSE
// layout (r and s as fixed-length big-endian halves).
#pragma once

#include <string>
#include <string_view>

#include "authorization/kztHTTP_JWT_Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

class TkztHTTP_JWT_ES : public TkztHTTP_JWT_Base {
 public:
  // The JOSE signature (64, 96 or 132 bytes) of the data with the PEM EC
  // private key given as its UTF-8 bytes; the key must lie on the curve of
  // the algorithm (P-256, P-384, P-521).
  TBytes SignES256(const TBytes& AData, const TBytes& AKey);
  TBytes SignES384(const TBytes& AData, const TBytes& AKey);
  TBytes SignES512(const TBytes& AData, const TBytes& AKey);

  // True when the signature segment verifies over "header.payload" with the
  // PEM public key. A signature of another length than the algorithm's, or
  // a key on another curve, is False.
  bool ValidateES256(std::string_view AHeader, std::string_view APayload,
                     std::string_view ASignature, const std::string& APublicKey);
  bool ValidateES384(std::string_view AHeader, std::string_view APayload,
                     std::string_view ASignature, const std::string& APublicKey);
  bool ValidateES512(std::string_view AHeader, std::string_view APayload,
                     std::string_view ASignature, const std::string& APublicKey);

  // Another algorithm raises "Invalid JWT [ES] Algorithm".
  bool Validate(std::string_view AHeader, std::string_view APayload,
                TkztHTTP_JWT_Algorithm AAlgorithm, const std::string& APublicKey,
                std::string_view ASignature);

  // The JOSE length of an algorithm's signature; 0 outside the family.
  static size_t SignatureLength(TkztHTTP_JWT_Algorithm AAlgorithm);

 protected:
  virtual TBytes DoSign(std::string_view AData, std::string_view AKey,
                        TkztHTTP_JWT_Algorithm AAlgorithm);
  virtual bool DoValidate(std::string_view AHeader, std::string_view APayload,
                          TkztHTTP_JWT_Algorithm AAlgorithm, const std::string& APublicKey,
                          std::string_view ASignature);
};

}  // namespace kzt
