// An ordered list of name/value pairs with case-insensitive lookup by name:
// the raw header lines of a request or response, query and form parameters,
// and the content of a session. Pairs keep the order they were added in, and
// a name may occur more than once (Set-Cookie, repeated parameters).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kzt {

// True when the two texts are equal regardless of ASCII letter case.
bool IdSameText(std::string_view A, std::string_view B);

class TIdHeaderList {
 public:
  struct TItem {
    std::string Name;
    std::string Value;
  };

  // The separator is what Text() puts between name and value (": " for
  // header lines, "=" for parameters) and where AddLine splits a line.
  explicit TIdHeaderList(std::string ANameValueSeparator = ": ")
      : NameValueSeparator(std::move(ANameValueSeparator)) {}

  void AddValue(std::string_view AName, std::string_view AValue);
  // Splits a line at the first separator character (':' or '='); the name
  // and the value are trimmed. A line without one is a name with no value.
  void AddLine(std::string_view ALine);
  void Clear() { FItems.clear(); }
  void Delete(int AIndex);
  void Reserve(size_t ACount) { FItems.reserve(ACount); }

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  const std::string& Names(int AIndex) const { return FItems.at(AIndex).Name; }
  const std::string& ValueFromIndex(int AIndex) const { return FItems.at(AIndex).Value; }
  // Index of the first pair with that name (case-insensitive), -1 when none.
  int IndexOfName(std::string_view AName) const;
  bool HasName(std::string_view AName) const { return IndexOfName(AName) >= 0; }
  // Value of the first pair with that name; empty when there is none.
  std::string Values(std::string_view AName) const;
  // Replaces the value of the first pair with that name and removes the
  // others, or appends a pair; an empty value removes every pair of that name.
  void SetValue(std::string_view AName, std::string_view AValue);
  void RemoveName(std::string_view AName);
  // Every pair as one line: name, separator, value, CR LF.
  std::string Text() const;

  std::vector<TItem>::const_iterator begin() const { return FItems.begin(); }
  std::vector<TItem>::const_iterator end() const { return FItems.end(); }

  std::string NameValueSeparator;

 private:
  std::vector<TItem> FItems;
};

}  // namespace kzt
