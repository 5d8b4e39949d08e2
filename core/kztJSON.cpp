/*
 * Reads, holds and writes JSON as a tree: a TkztJSON document holds an ordered list of nodes, and
 * an object or array node holds a nested document. Read hands the text to TkztJSONReader, which
 * appends nodes as it recurses; the Add methods go through Put; GetText walks the list through
 * WriteItem, which descends into nested documents. Names and string values are kept in the form
 * that goes between the quotes, so the writer does no escaping. Escaping happens on the way in, in
 * Put and AddPair when EscapeStrings is set, and kztJSONUnescape undoes it.
 */
#include "core/kztJSON.h"

#include <charconv>
#include <cmath>

namespace kzt {

namespace {

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

// Word must be lower case, because just the text is folded. What follows the word is not examined.
bool SameTextAt(const std::string& S, size_t Pos, const char* Word) {
  for (size_t i = 0; Word[i]; ++i) {
    if (Pos + i >= S.size()) return false;
    char C = S[Pos + i];
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    if (C != Word[i]) return false;
  }
  return true;
}

void AppendU(std::string& Out, unsigned Code) {
  static const char Hex[] = "0123456789ABCDEF";
  Out += "\\u";
  for (int Shift = 12; Shift >= 0; Shift -= 4) Out += Hex[(Code >> Shift) & 0xF];
}

// Decodes one UTF-8 sequence at Pos; a byte that starts no valid sequence is
// taken as the character of the same code, so nothing is lost.
unsigned DecodeUtf8(const std::string& S, size_t& Pos) {
  const auto U = [&](size_t i) { return static_cast<unsigned char>(S[i]); };
  const unsigned char B0 = U(Pos);
  const int Extra = B0 >= 0xF0 && B0 <= 0xF4   ? 3
                    : B0 >= 0xE0 && B0 <= 0xEF ? 2
                    : B0 >= 0xC2 && B0 <= 0xDF ? 1
                                               : 0;
  // A sequence cut off by the end of the text is caught here, before its missing bytes could be
  // read.
  if (Extra == 0 || Pos + Extra >= S.size()) {
    ++Pos;
    return B0;
  }
  // The mask keeps the payload of the lead byte: 5, 4 or 3 bits for 1, 2 or 3 further bytes. C3 A9
  // gives 3, then 3 * 64 + 0x29 = 0xE9.
  unsigned Code = B0 & (0x3F >> Extra);
  for (int i = 1; i <= Extra; ++i) {
    if ((U(Pos + i) & 0xC0) != 0x80) {
      ++Pos;
      return B0;
    }
    Code = (Code << 6) | (U(Pos + i) & 0x3F);
  }
  static const unsigned Min[] = {0, 0x80, 0x800, 0x10000};
  // Overlong forms, surrogates and codes above 0x10FFFF are refused although their bytes are well
  // shaped. Pos then moves by a single byte, so the bytes after it are decoded again by
  // themselves.
  if (Code < Min[Extra] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) {
    ++Pos;
    return B0;
  }
  Pos += Extra + 1;
  return Code;
}

std::string FormatDouble(double Value) {
  char Buf[64];
  // to_chars writes the shortest text that reads back as the same double, with a decimal point
  // whatever the locale. AddPair keeps NaN and infinity away from here.
  auto R = std::to_chars(Buf, Buf + sizeof(Buf), Value);
  return std::string(Buf, R.ptr);
}

std::shared_ptr<TkztJSON> NewDocument(int32_t MaxDepth) {
  auto D = std::make_shared<TkztJSON>();
  // Handing the limit on keeps a later Read on the nested document under the same bound.
  D->MaxDepth = MaxDepth;
  return D;
}

// A member name as the reader keeps it: decoded unless decoding fails or
// gives a character that the writer would have to escape.
std::string MemberName(std::string Raw) {
  if (Raw.find('\\') == std::string::npos) return Raw;
  std::string Decoded;
  if (!kztJSONUnescape(Raw, Decoded)) return Raw;
  for (char C : Decoded)
    if (C == '"' || C == '\\' || static_cast<unsigned char>(C) < 0x20) return Raw;
  return Decoded;
}

}  // namespace

// Returns false at the first malformed escape, leaving in AOut what was decoded up to there. AOut
// is cleared before the input is read, so ARaw must not be a view into it.
bool kztJSONUnescape(std::string_view ARaw, std::string& AOut) {
  AOut.clear();
  AOut.reserve(ARaw.size());
  auto Hex4 = [&](size_t At, unsigned& Code) {
    if (At + 4 > ARaw.size()) return false;
    Code = 0;
    for (size_t i = At; i < At + 4; ++i) {
      const char C = ARaw[i];
      const int D = C >= '0' && C <= '9'   ? C - '0'
                    : C >= 'a' && C <= 'f' ? C - 'a' + 10
                    : C >= 'A' && C <= 'F' ? C - 'A' + 10
                                           : -1;
      if (D < 0) return false;
      Code = Code * 16 + static_cast<unsigned>(D);
    }
    return true;
  };
  for (size_t i = 0; i < ARaw.size(); ++i) {
    if (ARaw[i] != '\\') {
      AOut += ARaw[i];
      continue;
    }
    if (++i >= ARaw.size()) return false;
    switch (ARaw[i]) {
      case '"':
      case '\\':
      case '/':
        AOut += ARaw[i];
        continue;
      case 'b':
        AOut += '\b';
        continue;
      case 'f':
        AOut += '\f';
        continue;
      case 'n':
        AOut += '\n';
        continue;
      case 'r':
        AOut += '\r';
        continue;
      case 't':
        AOut += '\t';
        continue;
      case 'u':
        // Leaves the switch for the hex decoding below; the other valid escapes have already
        // continued with the next character.
        break;
      default:
        return false;
    }
    unsigned Code;
    if (!Hex4(i + 1, Code)) return false;
    // This puts i on the last hex digit, and the loop's own increment steps past it.
    i += 4;
    // A low surrogate is valid only as the second half of a pair, and pairs are consumed whole
    // below.
    if (Code >= 0xDC00 && Code <= 0xDFFF) return false;
    if (Code >= 0xD800 && Code <= 0xDBFF) {
      unsigned Low;
      if (i + 2 >= ARaw.size() || ARaw[i + 1] != '\\' || ARaw[i + 2] != 'u' || !Hex4(i + 3, Low) ||
          Low < 0xDC00 || Low > 0xDFFF)
        return false;
      i += 6;
      Code = 0x10000 + ((Code - 0xD800) << 10) + (Low - 0xDC00);
    }
    if (Code < 0x80) {
      AOut += static_cast<char>(Code);
    } else if (Code < 0x800) {
      AOut += static_cast<char>(0xC0 | (Code >> 6));
      AOut += static_cast<char>(0x80 | (Code & 0x3F));
    } else if (Code < 0x10000) {
      AOut += static_cast<char>(0xE0 | (Code >> 12));
      AOut += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
      AOut += static_cast<char>(0x80 | (Code & 0x3F));
    } else {
      AOut += static_cast<char>(0xF0 | (Code >> 18));
      AOut += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
      AOut += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
      AOut += static_cast<char>(0x80 | (Code & 0x3F));
    }
  }
  return true;
}

// The lenient reader. Positions only move forward except when an object or
// array fails, which puts the position back where it began.
struct TkztJSONReader {
  // Held by reference, so the text must outlive the reader and stay unchanged while it runs.
  const std::string& T;
  size_t Pos = 0;
  int32_t MaxDepth;

  bool AtEnd() const { return Pos >= T.size(); }

  void Skip() {
    // Besides white space, a '#' starts a comment up to the end of its line. The inner loop stops
    // on the line feed, which the next turn skips as white space.
    while (Pos < T.size()) {
      const char C = T[Pos];
      if (C == ' ' || C == '\t' || C == '\n' || C == '\f' || C == '\r') {
        ++Pos;
      } else if (C == '#') {
        while (Pos < T.size() && T[Pos] != '\n') ++Pos;
      } else {
        return;
      }
    }
  }

  // The characters between the quotes, escapes kept as written. A quote
  // closes the string unless a backslash escapes it; an escaped backslash
  // escapes nothing further.
  bool ReadString(std::string& Out) {
    if (AtEnd() || T[Pos] != '"') return false;
    const size_t Start = ++Pos;
    while (Pos < T.size()) {
      const char C = T[Pos];
      if (C == '"') {
        Out.assign(T, Start, Pos - Start);
        ++Pos;
        return true;
      }
      if (C == '\\') {
        const size_t Step = Pos + 1 < T.size() && T[Pos + 1] == 'u' ? 6 : 2;
        if (Pos + Step > T.size()) return false;
        Pos += Step;
      } else {
        ++Pos;
      }
    }
    return false;
  }

  bool ReadKey(std::string& Out) {
    if (AtEnd()) return false;
    if (T[Pos] == '"') return ReadString(Out);
    // Unquoted keys are taken only when they are the words true or false.
    for (const char* Word : {"true", "false"}) {
      if (SameTextAt(T, Pos, Word)) {
        const size_t Len = std::char_traits<char>::length(Word);
        // The key keeps its own spelling, so TRUE stays TRUE although it was matched without
        // regard to case.
        Out.assign(T, Pos, Len);
        Pos += Len;
        return true;
      }
    }
    return false;
  }

  // Pos must stand on a character, which ReadValue has made sure of. The number is kept as text,
  // so a long integer loses no digits. After a failure Pos stays where the scan stopped, and the
  // enclosing object or array puts it back.
  bool ReadNumber(std::string& Out) {
    const size_t Start = Pos;
    if (T[Pos] == '+' || T[Pos] == '-') ++Pos;
    auto Digits = [&] {
      const size_t From = Pos;
      while (Pos < T.size() && IsDigit(T[Pos])) ++Pos;
      return Pos > From;
    };
    if (!Digits()) return false;
    if (Pos < T.size() && T[Pos] == '.') {
      ++Pos;
      if (!Digits()) return false;
    }
    if (Pos < T.size() && (T[Pos] == 'e' || T[Pos] == 'E')) {
      ++Pos;
      if (Pos < T.size() && (T[Pos] == '+' || T[Pos] == '-')) ++Pos;
      if (!Digits()) return false;
    }
    Out.assign(T, Start, Pos - Start);
    return true;
  }

  static void AddScalar(TkztJSON& Doc, const std::string& Name, TkztJSONtype Kind,
                        std::string Value) {
    // Appends without looking for the same name, so a member that occurs twice is kept twice and
    // GetNode finds the first.
    auto Node = std::make_shared<TkztObjectJSON>();
    Node->FName = Name;
    Node->FJSONType = Kind;
    Node->FValue = std::move(Value);
    Doc.FData.push_back(std::move(Node));
  }

  bool ReadValue(TkztJSON& Doc, const std::string& Name, int32_t Depth) {
    if (AtEnd()) return false;
    const char C = T[Pos];
    std::string Text;
    if (C == '"') {
      if (!ReadString(Text)) return false;
      AddScalar(Doc, Name, kztJSONString, std::move(Text));
      return true;
    }
    if (C == '+' || C == '-' || IsDigit(C)) {
      if (!ReadNumber(Text)) return false;
      AddScalar(Doc, Name, kztJSONNumber, std::move(Text));
      return true;
    }
    const struct {
      char Letter;
      const char* Word;
      TkztJSONtype Kind;
    } Literals[] = {
        {'f', "false", kztJSONBoolean}, {'t', "true", kztJSONBoolean}, {'n', "null", kztJSONNull}};
    for (const auto& L : Literals) {
      if (C == L.Letter || C == L.Letter - 'a' + 'A') {
        const bool Match = SameTextAt(T, Pos, L.Word);
        // Pos moves on even without a match and may pass the end of the text; AtEnd allows for
        // that, and the enclosing object or array resets Pos on failure.
        Pos += std::char_traits<char>::length(L.Word);
        if (!Match) return false;
        // Stores the lower-case word and not the source text, so True is written back as true.
        AddScalar(Doc, Name, L.Kind, L.Word);
        return true;
      }
    }
    if (C == '[' || C == '{') {
      // The nested node stays in its parent even when its reading fails.
      auto Node = std::make_shared<TkztObjectJSON>();
      Node->FName = Name;
      Node->FJSONType = C == '[' ? kztJSONList : kztJSONObject;
      auto Nested = NewDocument(MaxDepth);
      Nested->FIsArray = C == '[';
      Node->FJSONObject = Nested;
      Doc.FData.push_back(std::move(Node));
      // The outermost object or array has depth 1, so with a MaxDepth of 3 two further levels can
      // be read inside it. This bounds the recursion of the reader. The node added above then
      // stays empty, and the failure passes up through all enclosing levels.
      if (Depth >= MaxDepth) return false;
      return C == '[' ? ReadArray(*Nested, Depth + 1) : ReadObject(*Nested, Depth + 1);
    }
    return false;
  }

  bool ReadObject(TkztJSON& Doc, int32_t Depth) {
    const size_t Start = Pos;
    Skip();
    if (AtEnd() || T[Pos] != '{') return Fail(Start);
    ++Pos;
    for (;;) {
      Skip();
      if (AtEnd()) return Fail(Start);
      if (T[Pos] == '}') {
        ++Pos;
        return true;
      }
      std::string Key;
      if (!ReadKey(Key)) return Fail(Start);
      Key = MemberName(std::move(Key));
      Skip();
      if (AtEnd() || T[Pos] != ':') return Fail(Start);
      ++Pos;
      Skip();
      if (!ReadValue(Doc, Key, Depth)) return Fail(Start);
      Skip();
      // The comma is optional and may also trail: {"a":1 "b":2,} reads as two members. Members
      // read before an error stay in Doc, as Fail resets just the position.
      if (Pos < T.size() && T[Pos] == ',') ++Pos;
    }
  }

  bool ReadArray(TkztJSON& Doc, int32_t Depth) {
    const size_t Start = Pos;
    Skip();
    if (AtEnd() || T[Pos] != '[') return Fail(Start);
    ++Pos;
    for (;;) {
      Skip();
      if (AtEnd()) return Fail(Start);
      if (T[Pos] == ']') {
        ++Pos;
        return true;
      }
      // Elements get an empty name, and commas are treated as loosely as in ReadObject. The loop
      // ends because a successful ReadValue consumes at least one character.
      if (!ReadValue(Doc, std::string(), Depth)) return Fail(Start);
      Skip();
      if (Pos < T.size() && T[Pos] == ',') ++Pos;
    }
  }

  bool Fail(size_t Start) {
    Pos = Start;
    return false;
  }
};

// ---------------------------------------------------------------------------

std::shared_ptr<IkztJSON> TkztObjectJSON::GetJSONObject() {
  // Creates the nested document on first use. Asking a scalar node for it, also through GetNode or
  // GetItem, therefore turns that node into an object, and its stored value is no longer written.
  if (!FJSONObject) {
    FJSONObject = std::make_shared<TkztJSON>();
    if (FJSONType != kztJSONList) FJSONType = kztJSONObject;
  }
  return FJSONObject;
}

std::shared_ptr<IkztObjectJSON> TkztObjectJSON::GetNode(const std::string& Name) {
  return GetJSONObject()->GetNode(Name);
}

void TkztObjectJSON::SetNode(const std::string& Name, std::shared_ptr<IkztObjectJSON> Value) {
  GetJSONObject()->SetNode(Name, std::move(Value));
}

std::shared_ptr<IkztObjectJSON> TkztObjectJSON::GetItem(int32_t Index) {
  return GetJSONObject()->GetItem(Index);
}

void TkztObjectJSON::SetItem(int32_t Index, std::shared_ptr<IkztObjectJSON> Value) {
  GetJSONObject()->SetItem(Index, std::move(Value));
}

std::string TkztObjectJSON::GetValue() {
  if (FJSONType == kztJSONObject) return GetJSONObject()->GetText();
  if (FJSONType == kztJSONList) {
    auto Doc = GetJSONObject();
    // GetText chooses its brackets by this flag, and a nested document may lack it, for instance
    // after AddArray with an empty text.
    Doc->SetIsArray(true);
    return Doc->GetText();
  }
  return FValue;
}

// Unlike GetItem this does not create the nested document, so counting leaves a scalar node as it
// is.
int32_t TkztObjectJSON::GetCount() {
  return FJSONObject ? FJSONObject->GetCount() : 0;
}

// ---------------------------------------------------------------------------

TkztJSON::~TkztJSON() = default;

std::shared_ptr<IkztObjectJSON> TkztJSON::GetNode(const std::string& Name) {
  // Names are compared in their stored form and the first match wins. Null entries are skipped,
  // since SetNode and SetItem can store them.
  for (auto& Node : FData)
    if (Node && Node->GetName() == Name) return Node;
  return nullptr;
}

// Replaces the first member of that name and does nothing when there is none. The new node keeps
// its own name, so later lookups go by that one.
void TkztJSON::SetNode(const std::string& Name, std::shared_ptr<IkztObjectJSON> Value) {
  for (auto& Node : FData)
    if (Node && Node->GetName() == Name) {
      Node = std::move(Value);
      return;
    }
}

std::shared_ptr<IkztObjectJSON> TkztJSON::GetItem(int32_t Index) {
  if (Index < 0 || Index >= GetCount()) return nullptr;
  return FData[Index];
}

void TkztJSON::SetItem(int32_t Index, std::shared_ptr<IkztObjectJSON> Value) {
  // An index out of range is ignored, just as GetItem answers it with null; the list never grows
  // here.
  if (Index >= 0 && Index < GetCount()) FData[Index] = std::move(Value);
}

std::shared_ptr<IkztObjectJSON> TkztJSON::Put(const std::string& Name, TkztJSONtype Kind,
                                              std::string Value, bool Quoted,
                                              std::shared_ptr<IkztJSON> Nested) {
  // The name is escaped before the search, so adding the same name again meets the node stored the
  // first time.
  const std::string Stored = EscapeStrings ? EscapeString(Name) : Name;
  std::shared_ptr<TkztObjectJSON> Node;
  // In an object a known name reuses its node: the member keeps its place, and whoever holds the
  // node sees the new value. An array appends each time, whatever the name.
  if (!FIsArray) {
    for (auto& Existing : FData) {
      if (Existing && Existing->GetName() == Stored) {
        Node = std::dynamic_pointer_cast<TkztObjectJSON>(Existing);
        if (!Node) {  // a node of another implementation: replace it
          Node = std::make_shared<TkztObjectJSON>();
          Existing = Node;
        }
        break;
      }
    }
  }
  if (!Node) {
    Node = std::make_shared<TkztObjectJSON>();
    FData.push_back(Node);
  }
  // Everything below is overwritten, so a reused node keeps nothing of its earlier kind, such as a
  // nested document.
  Node->FName = Stored;
  Node->FJSONType = Kind;
  Node->FValue = std::move(Value);
  Node->FQuoted = Quoted;
  Node->FJSONObject = std::move(Nested);
  return Node;
}

std::shared_ptr<IkztObjectJSON> TkztJSON::AddPair(const std::string& Name,
                                                  const std::string& Value) {
  // Text that begins like an object or array is embedded JSON: written as it
  // stands, neither quoted nor escaped.
  if (!Value.empty() && (Value[0] == '{' || Value[0] == '['))
    return Put(Name, kztJSONString, Value, false, nullptr);
  // With EscapeStrings off the value is stored as given, so it must already be in escaped form.
  return Put(Name, kztJSONString, EscapeStrings ? EscapeString(Value) : Value, true, nullptr);
}

std::shared_ptr<IkztObjectJSON> TkztJSON::AddPair(const std::string& Name, int32_t Value) {
  return Put(Name, kztJSONNumber, std::to_string(Value), true, nullptr);
}

std::shared_ptr<IkztObjectJSON> TkztJSON::AddPair(const std::string& Name, int64_t Value) {
  return Put(Name, kztJSONNumber, std::to_string(Value), true, nullptr);
}

std::shared_ptr<IkztObjectJSON> TkztJSON::AddPair(const std::string& Name, double Value) {
  // JSON has no notation for NaN or infinity, so such a value becomes null.
  if (!std::isfinite(Value)) return Put(Name, kztJSONNull, std::string(), true, nullptr);
  return Put(Name, kztJSONNumber, FormatDouble(Value), true, nullptr);
}

std::shared_ptr<IkztObjectJSON> TkztJSON::AddPair(const std::string& Name, bool Value) {
  return Put(Name, kztJSONBoolean, Value ? "true" : "false", true, nullptr);
}

std::shared_ptr<IkztObjectJSON> TkztJSON::AddPair(const std::string& Name) {
  return Put(Name, kztJSONNull, std::string(), true, nullptr);
}

std::shared_ptr<IkztObjectJSON> TkztJSON::AddObject(const std::string& Name,
                                                    const std::string& JSON) {
  auto Nested = NewDocument(MaxDepth);
  // Read reports no failure: a broken text still gives a node with whatever was read before the
  // error, and an empty text gives {}.
  Nested->Read(JSON);
  return Put(Name, kztJSONObject, std::string(), true, Nested);
}

std::shared_ptr<IkztObjectJSON> TkztJSON::AddArray(const std::string& Name,
                                                   const std::string& JSON) {
  auto Nested = NewDocument(MaxDepth);
  Nested->Read(JSON);
  // WriteItem takes the brackets from the node's kind and not from the nested document, so
  // AddArray("x", "") is written as "x":[].
  return Put(Name, kztJSONList, std::string(), true, Nested);
}

// Replaces the content and decides between array and object by the first character that is neither
// white space nor comment. Parsing stops at the matching bracket, and text after it is not looked
// at. The results of the reader are dropped, so a caller can't tell a partial read from a full
// one.
void TkztJSON::Read(const std::string& Text) {
  Clear();
  FIsArray = false;
  TkztJSONReader R{Text, 0, MaxDepth};
  R.Skip();
  if (!R.AtEnd() && Text[R.Pos] == '[') {
    FIsArray = true;
    R.ReadArray(*this, 1);
  } else {
    R.ReadObject(*this, 1);
  }
}

std::string TkztJSON::GetText() {
  std::string Out(1, FIsArray ? '[' : '{');
  // A flag and not the index decides on the comma, because skipped nodes would otherwise leave a
  // stray one.
  bool First = true;
  for (const auto& Node : FData) {
    std::string Item = WriteItem(Node, FIsArray);
    if (Item.empty()) continue;  // undefined nodes have no text
    if (!First) Out += ',';
    Out += Item;
    First = false;
  }
  Out += FIsArray ? ']' : '}';
  return Out;
}

std::string TkztJSON::WriteItem(const std::shared_ptr<IkztObjectJSON>& Node, bool InArray) {
  if (!Node) return std::string();
  const TkztJSONtype Kind = Node->GetJSONType();
  if (Kind == kztJSONUndefined) return std::string();
  // Names never appear inside arrays: ["name":[...]] is not JSON.
  std::string Out = InArray ? std::string() : "\"" + Node->GetName() + "\":";
  switch (Kind) {
    case kztJSONString: {
      const std::string V = Node->GetValue();
      auto* Own = dynamic_cast<TkztObjectJSON*>(Node.get());
      // A node of another implementation has no such flag and is treated as quoted.
      const bool Quoted = Own ? Own->GetQuoted() : true;
      // Text that already begins with a quote is written as it stands. A quote that belongs to the
      // value begins with a backslash once escaped, so it still gets its surrounding quotes.
      if (Quoted && (V.empty() || V[0] != '"'))
        Out += "\"" + V + "\"";
      else
        Out += V;
      break;
    }
    case kztJSONNumber: {
      std::string V = Node->GetValue();
      // A decimal comma would split the number into two elements, so 1,5 is written as 1.5.
      for (char& C : V)
        if (C == ',') C = '.';
      Out += V.empty() ? "null" : V;
      break;
    }
    case kztJSONBoolean:
      Out += Node->GetValue();
      break;
    case kztJSONNull:
      // The stored text is not used: the reader leaves "null" there and AddPair an empty string.
      Out += "null";
      break;
    case kztJSONObject:
      Out += Node->GetJSONObject()->GetText();
      break;
    case kztJSONList: {
      // The items are written here and not by Doc->GetText(), which would use braces and names if
      // the document's array flag were not set.
      auto Doc = Node->GetJSONObject();
      Out += '[';
      bool First = true;
      for (int32_t i = 0; i < Doc->GetCount(); ++i) {
        std::string Item = WriteItem(Doc->GetItem(i), true);
        if (Item.empty()) continue;
        if (!First) Out += ',';
        Out += Item;
        First = false;
      }
      Out += ']';
      break;
    }
    case kztJSONUndefined:
      break;
  }
  return Out;
}

// Gives pure ASCII, ready to stand between quotes. Text that is already escaped gets escaped a
// second time, so pass plain text.
std::string TkztJSON::EscapeString(const std::string& Value) {
  std::string Out;
  Out.reserve(Value.size() + 8);
  size_t Pos = 0;
  while (Pos < Value.size()) {
    const unsigned char C = static_cast<unsigned char>(Value[Pos]);
    if (C >= 0x80) {
      unsigned Code = DecodeUtf8(Value, Pos);
      if (Code >= 0x10000) {
        Code -= 0x10000;
        AppendU(Out, 0xD800 + (Code >> 10));
        AppendU(Out, 0xDC00 + (Code & 0x3FF));
      } else {
        AppendU(Out, Code);
      }
      continue;
    }
    ++Pos;
    switch (C) {
      case '\b':
        Out += "\\b";
        break;
      case '\t':
        Out += "\\t";
        break;
      case '\n':
        Out += "\\n";
        break;
      case '\f':
        Out += "\\f";
        break;
      case '\r':
        Out += "\\r";
        break;
      case '"':
        Out += "\\\"";
        break;
      case '/':
        Out += "\\/";
        break;
      case '\\':
        Out += "\\\\";
        break;
      default:
        if (C < 0x20)
          AppendU(Out, C);
        else
          Out += static_cast<char>(C);
    }
  }
  return Out;
}

std::shared_ptr<IkztJSON> kztGetJSONInstance() {
  return std::make_shared<TkztJSON>();
}

void kztFreeJSONInstance(std::shared_ptr<IkztJSON>& Instance) {
  // Drops just this reference; the document lives on while other shared pointers hold it. Instance
  // is null afterwards, and a null one is accepted.
  Instance.reset();
}

}  // namespace kzt
