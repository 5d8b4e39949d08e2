/*
 * Stores name/value pairs in a vector and turns them to and from text lines. Reads, replacements
 * and removals by name compare through IdSameText, and single lookups go through IndexOfName, a
 * linear scan from the front. Adding only appends, so duplicates stay until SetValue or RemoveName
 * drops them.
 */
#include "platform/net/IdHeaderList.h"

#include <algorithm>

namespace kzt {

namespace {

char LowerAscii(char C) {
  // Only A to Z change ('A' 65 becomes 'a' 97), so bytes of non-ASCII text must match exactly.
  return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C;
}

std::string_view TrimView(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

}  // namespace

bool IdSameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (LowerAscii(A[i]) != LowerAscii(B[i])) return false;
  return true;
}

void TIdHeaderList::AddValue(std::string_view AName, std::string_view AValue) {
  FItems.push_back(TItem{std::string(AName), std::string(AValue)});
}

void TIdHeaderList::AddLine(std::string_view ALine) {
  // Later separators stay in the value: "Host: a:80" gives "Host" and "a:80".
  size_t pos = ALine.find_first_of(":=");
  if (pos == std::string_view::npos) {
    AddValue(TrimView(ALine), {});
    return;
  }
  AddValue(TrimView(ALine.substr(0, pos)), TrimView(ALine.substr(pos + 1)));
}

void TIdHeaderList::Delete(int AIndex) {
  // An index out of range is ignored here, while Names and ValueFromIndex throw.
  if (AIndex < 0 || AIndex >= Count()) return;
  FItems.erase(FItems.begin() + AIndex);
}

int TIdHeaderList::IndexOfName(std::string_view AName) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (IdSameText(FItems[i].Name, AName)) return static_cast<int>(i);
  return -1;
}

std::string TIdHeaderList::Values(std::string_view AName) const {
  int i = IndexOfName(AName);
  return i < 0 ? std::string() : FItems[i].Value;
}

void TIdHeaderList::SetValue(std::string_view AName, std::string_view AValue) {
  int i = IndexOfName(AName);
  if (AValue.empty() || i < 0) {
    // With no such pair this removes nothing, and a non-empty value is then appended.
    RemoveName(AName);
    if (!AValue.empty()) AddValue(AName, AValue);
    return;
  }
  FItems[i].Value = std::string(AValue);
  // Starting past the kept pair preserves its place: A=1, B=2, a=3 with A set to 9 becomes A=9,
  // B=2.
  auto first = FItems.begin() + i + 1;
  FItems.erase(std::remove_if(first, FItems.end(),
                              [&](const TItem& It) { return IdSameText(It.Name, AName); }),
               FItems.end());
}

void TIdHeaderList::RemoveName(std::string_view AName) {
  FItems.erase(std::remove_if(FItems.begin(), FItems.end(),
                              [&](const TItem& It) { return IdSameText(It.Name, AName); }),
               FItems.end());
}

std::string TIdHeaderList::Text() const {
  std::string out;
  for (const TItem& it : FItems) {
    out += it.Name;
    // Written even when the value is empty; no blank line follows the last pair.
    out += NameValueSeparator;
    out += it.Value;
    out += "\r\n";
  }
  return out;
}

}  // namespace kzt
