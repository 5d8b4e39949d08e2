// Cookies of HTTP requests (read from "Cookie" header lines) and responses
// (written as "Set-Cookie" lines).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kzt {

struct TIdCookie {
  std::string CookieName;
  std::string Value;
  std::string Domain;
  std::string Path;
  std::string Expires;  // an HTTP date text, written as it stands; empty: none
  int64_t MaxAge = -1;  // seconds; negative: not written
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;  // "Strict", "Lax", "None"; empty: not written

  // The Set-Cookie value: name=value then the attributes that are set. Bytes
  // that could end the header line or start another attribute (controls and
  // ';') are dropped from every part, so no value can inject header text.
  // Empty when the name is not a valid token (such a cookie is never sent).
  std::string ServerCookie() const;
};

class TIdCookies {
 public:
  TIdCookie& Add();
  TIdCookie& Add(std::string_view AName, std::string_view AValue);
  // Parses one client cookie header value: pairs name=value separated by ';'
  // (a ',' also separates, as older clients send). Quotes around a value are
  // removed; pairs without a name are skipped.
  void AddClientCookies(std::string_view AHeaderValue);
  void Clear() { FItems.clear(); }

  int Count() const { return static_cast<int>(FItems.size()); }
  TIdCookie& operator[](int AIndex) { return FItems.at(AIndex); }
  const TIdCookie& operator[](int AIndex) const { return FItems.at(AIndex); }
  // Index of the first cookie of that name (names compare exactly), -1 when none.
  int GetCookieIndex(std::string_view AName) const;
  const TIdCookie* Cookie(std::string_view AName) const;
  // Value of the first cookie of that name; empty when none.
  std::string Values(std::string_view AName) const;

  std::vector<TIdCookie>::const_iterator begin() const { return FItems.begin(); }
  std::vector<TIdCookie>::const_iterator end() const { return FItems.end(); }

 private:
  std::vector<TIdCookie> FItems;
};

}  // namespace kzt
