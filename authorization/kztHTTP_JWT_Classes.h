// The claims of a token: the header and the payload, each turned into compact
// JSON text, with custom claims added as "name=value" lines; and the compact
// form's segments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "authorization/kztHTTP_JWT_Types.h"
#include "platform/Classes.h"

namespace kzt {

class TkztJSON;

class TkztHTTP_JWTBase_JSON {
 public:
  TkztHTTP_JWTBase_JSON();
  virtual ~TkztHTTP_JWTBase_JSON();
  TkztHTTP_JWTBase_JSON(const TkztHTTP_JWTBase_JSON&) = delete;
  TkztHTTP_JWTBase_JSON& operator=(const TkztHTTP_JWTBase_JSON&) = delete;

  // Custom claims, kept in the order added. A value "true" or "false" becomes
  // a Boolean, a whole signed 64-bit decimal number a number, anything else a
  // text. A name equal to a standard claim replaces that claim's value.
  void AddKeyValue(const std::string& AName, const std::string& AValue);
  void AddKeyValue(const std::string& AName, bool AValue);
  void ClearKeyValues();

  // The claims as compact JSON text.
  std::string GetJSONText();

 protected:
  // Clears the document; subclasses call it first, then add their members.
  virtual void BuildJSON();
  void AddKeyValues();
  // A text claim: written as embedded JSON when it is a whole, valid JSON
  // object or array, else escaped and quoted.
  void AddText(const std::string& AName, const std::string& AValue);
  TkztJSON& JSON();

 private:
  std::unique_ptr<TkztJSON> FJSON;         // created on first use
  std::unique_ptr<TStringList> FKeyValue;  // created on first use
};

class TkztHTTP_JWTHeader : public TkztHTTP_JWTBase_JSON {
 public:
  // Copies alg, typ and kid; the custom claims stay.
  virtual void Assign(const TkztHTTP_JWTHeader& ASource);

  TkztHTTP_JWT_Algorithm alg = jwtNone;
  std::string kid;
  std::string typ = "JWT";

 protected:
  void BuildJSON() override;
};

class TkztHTTP_JWTPayload : public TkztHTTP_JWTBase_JSON {
 public:
  // Copies the seven claims; the custom claims stay.
  virtual void Assign(const TkztHTTP_JWTPayload& ASource);

  // Times are seconds since 1970-01-01 UTC; 0 leaves the claim out.
  std::string aud;
  int64_t exp = 0;
  int64_t iat = 0;
  int64_t nbf = 0;
  std::string iss;
  std::string sub;
  std::string jti;

 protected:
  void BuildJSON() override;
};

// Base of the signers.
class TkztHTTP_JWT_Base {
 public:
  virtual ~TkztHTTP_JWT_Base() = default;
};

// The base64url segment (no padding) of a JSON text.
std::string kztJWTEncodeSegment(std::string_view AJSONText);
// The JSON text of a segment, leniently decoded.
std::string kztJWTDecodeSegment(std::string_view ASegment);

// True when the text is one whole, strictly valid JSON value (RFC 8259),
// nested at most AMaxDepth levels. With AObjectOnly it must be an object,
// and names repeated at its top level make it invalid.
bool kztIsStrictJSON(std::string_view AText, bool AObjectOnly = false, int AMaxDepth = 64);

}  // namespace kzt
