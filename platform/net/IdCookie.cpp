/*
 * Builds Set-Cookie values from cookies and fills a cookie list from the text of a client's Cookie
 * header. Parsing cuts the header into pairs, tidies each one and appends it through Add, so
 * repeated names are all kept in the order of arrival. Look-ups by name rest on one linear search
 * for the first match, and Cookie and Values turn its index into a pointer or a copied value.
 */
#include "platform/net/IdCookie.h"

namespace kzt {

namespace {

// Takes an unsigned char so that bytes from 0x80 up compare as large numbers and are refused, not
// as negative ones.
bool IsTokenChar(unsigned char C) {
  if (C <= 0x20 || C >= 0x7f) return false;
  switch (C) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text survives; "a;b" followed by a line break
// becomes "ab".
std::string Clean(std::string_view S) {
  std::string out;
  out.reserve(S.size());
  for (unsigned char c : S)
    if (c >= 0x20 && c != 0x7f && c != ';') out += static_cast<char>(c);
  return out;
}

std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

}  // namespace

std::string TIdCookie::ServerCookie() const {
  if (CookieName.empty()) return {};
  // A bad name cancels the whole cookie, whereas the other parts only lose their bad bytes.
  for (unsigned char c : CookieName)
    if (!IsTokenChar(c)) return {};
  std::string out = CookieName + "=" + Clean(Value);
  if (!Path.empty()) out += "; Path=" + Clean(Path);
  if (!Domain.empty()) out += "; Domain=" + Clean(Domain);
  if (!Expires.empty()) out += "; Expires=" + Clean(Expires);
  // Zero is written too: only a negative age leaves the attribute out.
  if (MaxAge >= 0) out += "; Max-Age=" + std::to_string(MaxAge);
  if (Secure) out += "; Secure";
  if (HttpOnly) out += "; HttpOnly";
  if (!SameSite.empty()) out += "; SameSite=" + Clean(SameSite);
  return out;
}

TIdCookie& TIdCookies::Add() {
  // The reference holds only until the next Add or Clear, since a growing vector moves its
  // elements.
  return FItems.emplace_back();
}

TIdCookie& TIdCookies::Add(std::string_view AName, std::string_view AValue) {
  TIdCookie& c = Add();
  c.CookieName = std::string(AName);
  c.Value = std::string(AValue);
  return c;
}

void TIdCookies::AddClientCookies(std::string_view AHeaderValue) {
  while (!AHeaderValue.empty()) {
    size_t end = AHeaderValue.find_first_of(";,");
    std::string_view pair = AHeaderValue.substr(0, end);
    AHeaderValue =
        end == std::string_view::npos ? std::string_view() : AHeaderValue.substr(end + 1);
    // Only the first '=' splits, so "x=y=z" gives the name "x" and the value "y=z"; a pair without
    // '=' is a name with an empty value.
    size_t eq = pair.find('=');
    std::string_view name = TrimBlanks(pair.substr(0, eq));
    if (name.empty()) continue;
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : TrimBlanks(pair.substr(eq + 1));
    // The size check keeps a value that is a single quote from counting as both the opening and
    // the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    Add(name, value);
  }
}

int TIdCookies::GetCookieIndex(std::string_view AName) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].CookieName == AName) return static_cast<int>(i);
  return -1;
}

const TIdCookie* TIdCookies::Cookie(std::string_view AName) const {
  int i = GetCookieIndex(AName);
  return i < 0 ? nullptr : &FItems[i];
}

std::string TIdCookies::Values(std::string_view AName) const {
  const TIdCookie* c = Cookie(AName);
  return c ? c->Value : std::string();
}

}  // namespace kzt
