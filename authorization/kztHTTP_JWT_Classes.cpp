/*
 * Builds the JSON text of JWT headers and payloads, converts segments to and from base64url, and
 * checks JSON strictly. GetJSONText drives the building: BuildJSON empties the document and writes
 * the named fields, then AddKeyValues appends the caller's own pairs. The strict reader also
 * serves the building, since it decides whether a text value may be embedded as JSON or has to be
 * quoted.
 */
#include "authorization/kztHTTP_JWT_Classes.h"

#include <vector>

#include "authorization/kztHTTP_JWT_Helpers.h"
#include "core/kztBase_Helpers.h"
#include "core/kztJSON.h"

namespace kzt {

namespace {

// A whole signed 64-bit decimal number: an optional sign, digits (leading
// zeros allowed), nothing else.
bool ReadsAsInt64(std::string_view AText, int64_t& AValue) {
  size_t i = 0;
  bool negative = false;
  if (i < AText.size() && (AText[i] == '+' || AText[i] == '-')) negative = AText[i++] == '-';
  if (i == AText.size()) return false;
  uint64_t magnitude = 0;
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the magnitude never passes the limit or wraps. With the
    // positive limit, 922337203685477580 may still take a final 7, but a final 8 lowers the bound
    // to 922337203685477579 and is refused.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // Negated in unsigned arithmetic, because the magnitude of the lowest value, 2^63, does not fit
  // in int64_t.
  AValue = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return true;
}

// Recursive-descent check of RFC 8259 JSON; no values are kept.
struct StrictJSON {
  // A view, so the text must outlive the reader. P is the next unread position: a method that
  // succeeds leaves it just past what it read, while after a failure it may stand anywhere and the
  // whole check has to be given up.
  std::string_view T;
  size_t P = 0;
  int MaxDepth;

  void Blanks() {
    while (P < T.size() && (T[P] == ' ' || T[P] == '\t' || T[P] == '\n' || T[P] == '\r')) ++P;
  }
  bool Literal(std::string_view AWord) {
    if (T.substr(P, AWord.size()) != AWord) return false;
    P += AWord.size();
    return true;
  }
  static bool Hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  // A string; AOut gets its raw text between the quotes when given.
  bool String(std::string* AOut) {
    if (P >= T.size() || T[P] != '"') return false;
    const size_t start = ++P;
    while (P < T.size()) {
      const auto c = static_cast<unsigned char>(T[P]);
      if (c == '"') {
        if (AOut) AOut->assign(T.substr(start, P - start));
        ++P;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++P >= T.size()) return false;
        const char e = T[P];
        if (e == 'u') {
          // P stands on the 'u', so the four digits are at P + 1 to P + 4 and the last of them
          // must still lie inside the text.
          if (P + 4 >= T.size()) return false;
          for (int k = 1; k <= 4; ++k)
            if (!Hex(T[P + k])) return false;
          P += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        ++P;
        continue;
      }
      if (c >= 0x80) {
        // One well-formed UTF-8 sequence.
        const int extra = c >= 0xC2 && c <= 0xDF   ? 1
                          : c >= 0xE0 && c <= 0xEF ? 2
                          : c >= 0xF0 && c <= 0xF4 ? 3
                                                   : -1;
        if (extra < 0 || P + extra >= T.size()) return false;
        // Keeps the payload bits of the lead byte: five, four or three for one, two or three
        // further bytes. For E2 82 AC this gives 2, then 0x82, then 0x20AC.
        uint32_t code = c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
          const auto b = static_cast<unsigned char>(T[P + k]);
          if ((b & 0xC0) != 0x80) return false;
          code = (code << 6) | (b & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values beyond Unicode: E0 80 AF decodes to 0x2F,
        // below the 0x800 that three bytes require.
        if (code < kMin[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
          return false;
        P += static_cast<size_t>(extra) + 1;
        continue;
      }
      ++P;
    }
    return false;
  }
  bool Digits() {
    const size_t from = P;
    while (P < T.size() && T[P] >= '0' && T[P] <= '9') ++P;
    return P > from;
  }
  bool Number() {
    if (P < T.size() && T[P] == '-') ++P;
    if (P >= T.size()) return false;
    // A leading zero ends the integer part. For "01" the 1 stays unread, and the caller fails on
    // it because it expects a comma, a closing bracket or the end.
    if (T[P] == '0')
      ++P;
    else if (!Digits())
      return false;
    if (P < T.size() && T[P] == '.') {
      ++P;
      if (!Digits()) return false;
    }
    if (P < T.size() && (T[P] == 'e' || T[P] == 'E')) {
      ++P;
      if (P < T.size() && (T[P] == '+' || T[P] == '-')) ++P;
      if (!Digits()) return false;
    }
    return true;
  }
  // ADepth counts the containers around this value, so with MaxDepth 1 an object is accepted but
  // an array inside it is not. ATopNames demands distinct names in the outermost object; nested
  // values are read with false, so repeats there pass.
  bool Value(int ADepth, bool ATopNames) {
    Blanks();
    if (P >= T.size()) return false;
    switch (T[P]) {
      case '{': {
        // The limit also bounds the recursion, and with it the stack that a deeply nested text can
        // use.
        if (ADepth >= MaxDepth) return false;
        ++P;
        Blanks();
        if (P < T.size() && T[P] == '}') return ++P, true;
        std::vector<std::string> names;  // a token's header or payload has a handful
        for (;;) {
          Blanks();
          std::string name;
          if (!String(ATopNames ? &name : nullptr)) return false;
          if (ATopNames) {
            // Compared as a JSON parser reads them: "e\u0078p" repeats exp.
            std::string decoded;
            if (kztJSONUnescape(name, decoded)) name = std::move(decoded);
            for (const std::string& seen : names)
              if (seen == name) return false;
            names.push_back(std::move(name));
          }
          Blanks();
          if (P >= T.size() || T[P] != ':') return false;
          ++P;
          if (!Value(ADepth + 1, false)) return false;
          Blanks();
          if (P < T.size() && T[P] == ',') {
            ++P;
            // Back to reading a name, which is why a trailing comma as in {"a":1,} fails: String
            // finds '}' where a quote must stand.
            continue;
          }
          if (P < T.size() && T[P] == '}') return ++P, true;
          return false;
        }
      }
      case '[': {
        if (ADepth >= MaxDepth) return false;
        ++P;
        Blanks();
        if (P < T.size() && T[P] == ']') return ++P, true;
        for (;;) {
          if (!Value(ADepth + 1, false)) return false;
          Blanks();
          if (P < T.size() && T[P] == ',') {
            ++P;
            continue;
          }
          if (P < T.size() && T[P] == ']') return ++P, true;
          return false;
        }
      }
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        // Any other character ends up here too; Number refuses whatever does not start with a
        // digit or a minus sign.
        return Number();
    }
  }
};

}  // namespace

// AObjectOnly does two things: it requires an object at the top and turns on the check for
// repeated names there.
bool kztIsStrictJSON(std::string_view AText, bool AObjectOnly, int AMaxDepth) {
  StrictJSON reader{AText, 0, AMaxDepth};
  reader.Blanks();
  if (AObjectOnly && (reader.P >= AText.size() || AText[reader.P] != '{')) return false;
  if (!reader.Value(0, AObjectOnly)) return false;
  reader.Blanks();
  // Anything but blanks after the value makes the text invalid, so "{} x" is refused.
  return reader.P == AText.size();
}

std::string kztJWTEncodeSegment(std::string_view AJSONText) {
  return kztEncodeBase64URL(AJSONText);
}

std::string kztJWTDecodeSegment(std::string_view ASegment) {
  return kztDecodeBase64(kztBase64URLToBase64(ASegment));
}

// ---- TkztHTTP_JWTBase_JSON ------------------------------------------------------

TkztHTTP_JWTBase_JSON::TkztHTTP_JWTBase_JSON() = default;
TkztHTTP_JWTBase_JSON::~TkztHTTP_JWTBase_JSON() = default;

TkztJSON& TkztHTTP_JWTBase_JSON::JSON() {
  if (!FJSON) FJSON = std::make_unique<TkztJSON>();
  return *FJSON;
}

void TkztHTTP_JWTBase_JSON::AddKeyValue(const std::string& AName, const std::string& AValue) {
  if (!FKeyValue) FKeyValue = std::make_unique<TStringList>();
  // The pair is kept as one line and split again at its first '='. A value may therefore contain
  // '=', but a name may not: "a=b" with value "c" comes back as name "a" and value "b=c".
  FKeyValue->Add(AName + "=" + AValue);
}

void TkztHTTP_JWTBase_JSON::AddKeyValue(const std::string& AName, bool AValue) {
  // The std::string conversion is essential: a bare char pointer would prefer the bool overload,
  // and this method would call itself without end.
  AddKeyValue(AName, std::string(AValue ? "true" : "false"));
}

void TkztHTTP_JWTBase_JSON::ClearKeyValues() {
  if (FKeyValue) FKeyValue->Clear();
}

void TkztHTTP_JWTBase_JSON::BuildJSON() {
  JSON().Clear();
}

void TkztHTTP_JWTBase_JSON::AddText(const std::string& AName, const std::string& AValue) {
  const std::string name = kztEscapeJSONString(AName);
  // Lets a caller pass structured claims as text: ["a","b"] becomes an array, while [1,] fails the
  // check and is written as a quoted string.
  if (!AValue.empty() && (AValue[0] == '{' || AValue[0] == '[') && kztIsStrictJSON(AValue)) {
    JSON().AddPair(name, AValue);  // embedded as it stands
    return;
  }
  // Added empty first so the node is a quoted text whatever the value's
  // first character, then given its escaped value.
  JSON().AddPair(name, std::string())->SetValue(kztEscapeJSONString(AValue));
}

void TkztHTTP_JWTBase_JSON::AddKeyValues() {
  if (!FKeyValue) return;
  for (const std::string& line : *FKeyValue) {
    const size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    int64_t number;
    // The type is judged from the text alone, so a string "true" becomes a boolean and "007" the
    // number 7. A value such as "1.5" is no whole number and stays text.
    if (value == "true" || value == "false")
      JSON().AddPair(kztEscapeJSONString(name), value == "true");
    else if (ReadsAsInt64(value, number))
      JSON().AddPair(kztEscapeJSONString(name), number);
    else
      AddText(name, value);
  }
}

std::string TkztHTTP_JWTBase_JSON::GetJSONText() {
  // BuildJSON must come first because it clears the document. The stored pairs are not used up, so
  // repeated calls do not pile up entries.
  BuildJSON();
  AddKeyValues();
  return JSON().GetText();
}

// ---- Header and payload ----------------------------------------------------------

void TkztHTTP_JWTHeader::Assign(const TkztHTTP_JWTHeader& ASource) {
  // Copies the named fields only; pairs added through AddKeyValue stay with the source.
  alg = ASource.alg;
  typ = ASource.typ;
  kid = ASource.kid;
}

void TkztHTTP_JWTHeader::BuildJSON() {
  TkztHTTP_JWTBase_JSON::BuildJSON();
  AddText("alg", kztGetJWTAlgorithmName(alg));
  // Written even when empty, unlike kid.
  AddText("typ", typ);
  if (!kid.empty()) AddText("kid", kid);
}

void TkztHTTP_JWTPayload::Assign(const TkztHTTP_JWTPayload& ASource) {
  aud = ASource.aud;
  exp = ASource.exp;
  iat = ASource.iat;
  nbf = ASource.nbf;
  iss = ASource.iss;
  sub = ASource.sub;
  jti = ASource.jti;
}

void TkztHTTP_JWTPayload::BuildJSON() {
  TkztHTTP_JWTBase_JSON::BuildJSON();
  if (!iss.empty()) AddText("iss", iss);
  if (!sub.empty()) AddText("sub", sub);
  if (!aud.empty()) AddText("aud", aud);
  if (!jti.empty()) AddText("jti", jti);
  // Zero or a negative time counts as not set, and the claim is left out.
  if (iat > 0) JSON().AddPair("iat", iat);
  if (exp > 0) JSON().AddPair("exp", exp);
  if (nbf > 0) JSON().AddPair("nbf", nbf);
}

}  // namespace kzt
