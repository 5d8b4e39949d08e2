/*
 * Drives TkztJSON from the outside: text goes in through Read or is built up with AddPair and its
 * siblings, and the exact text from GetText is the usual measure of the result. Rewrite condenses
 * the trip of reading and writing, and serves both the table of literals and the stability checks
 * over the fixture directory. The two suite tests pick their documents by file name prefix from
 * that directory. The accepted ones are also packed into a temporary file, which a Python script
 * judges through its exit status; where the interpreter is absent, that last step is skipped.
 */
#include "core/kztJSON.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

namespace kzt {
namespace {

// Uses a fresh document, so nothing of an earlier text can show up in the result. No error is
// reported from here: malformed input is seen just as shorter text, such as {"a":1} for
// {"a":1,"b":
std::string Rewrite(const std::string& Text) {
  TkztJSON Doc;
  Doc.Read(Text);
  return Doc.GetText();
}

TEST(JSONReader, ReadsAndWritesCompactly) {
  // Numbers come back as the characters that were read, so +7 and 00012 survive although strict
  // JSON forbids them. The words true, false and null are folded to lower case as values, but an
  // unquoted name keeps its case, as FALSE shows.
  const struct {
    const char* In;
    const char* Out;
  } Cases[] = {
      {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})"},
      {R"({"a":1 "b":2})", R"({"a":1,"b":2})"},  // commas are optional
      {"{ \"a\" : true }", R"({"a":true})"},
      {R"({"a":TRUE,"b":False,"c":NuLL})", R"({"a":true,"b":false,"c":null})"},
      {R"([1,"two",null,{"x":[]}])", R"([1,"two",null,{"x":[]}])"},
      {R"({"s":"a\"b\\","t":"\u00e9"})", R"({"s":"a\"b\\","t":"\u00e9"})"},  // kept as written
      {"# comment\n{\"a\": # inline\n 1}", R"({"a":1})"},
      {R"({"n":[-0.5e+3,+7,00012,1E2]})", R"({"n":[-0.5e+3,+7,00012,1E2]})"},
      {R"({"d":1,"d":2})", R"({"d":1,"d":2})"},  // duplicates kept in order
      {R"({true:1,FALSE:2})", R"({"true":1,"FALSE":2})"},
      {"", "{}"},
      {"[]", "[]"},
      {" \n[1]", "[1]"},  // blanks before the array are skipped
      // Malformed text keeps what was read before the fault.
      {R"({"a":1,"b":)", R"({"a":1})"},
      {R"({"a":1,"b":tru})", R"({"a":1})"},
      {R"({"a":1,"b":1.})", R"({"a":1})"},
      {R"({"a":[1,2,{"b":)", R"({"a":[1,2,{}]})"},
      {R"({"a":1,,"b":2})", R"({"a":1})"},
      {R"({"a" 1})", "{}"},
      {R"({"a":"unterminated)", "{}"},
      {"42", "{}"},
  };
  for (const auto& C : Cases) EXPECT_EQ(Rewrite(C.In), C.Out) << C.In;
}

TEST(JSONReader, EscapedBackslashEndsStringAnywhere) {
  // The quote after an escaped backslash closes the string even when no
  // delimiter follows it.
  TkztJSON Doc;
  Doc.Read(R"({"a":"x\\" "b":"y"})");
  ASSERT_EQ(Doc.GetCount(), 2);
  EXPECT_EQ(Doc.GetNode("a")->GetValue(), R"(x\\)");
  EXPECT_EQ(Doc.GetNode("b")->GetValue(), "y");
  // The quote inside the second item has three backslashes before it: two form an escaped
  // backslash and the third escapes the quote, so the string goes on to the next quote. Looking at
  // just the one character before a quote would not tell these two items apart.
  Doc.Read(R"(["\\"  ,  "\\\"" ])");
  ASSERT_EQ(Doc.GetCount(), 2);
  EXPECT_EQ(Doc.GetItem(1)->GetValue(), R"(\\\")");
}

// Member names are read as every JSON parser reads them: a signed payload
// {"e\u0078p":1} has an exp claim. Values keep their escapes as written.
TEST(JSONReader, MemberNamesAreUnescapedValuesAreNot) {
  // In the third row two escapes make one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // which is F0 9F 98 80 in UTF-8. Decoding the halves singly would give a name that the lookup
  // misses.
  struct Case {
    const char* Text;
    const char* Name;     // looked up by this name
    const char* Written;  // the document written again
  } cases[] = {
      {R"({"e\u0078p":"\u0031"})", "exp", R"({"exp":"\u0031"})"},
      {R"({"\u00E9t\u00e9":1})", "\xC3\xA9t\xC3\xA9", "{\"\xC3\xA9t\xC3\xA9\":1}"},
      {R"({"\ud83d\ude00":1})", "\xF0\x9F\x98\x80", "{\"\xF0\x9F\x98\x80\":1}"},
      {R"({"a\/b":1})", "a/b", R"({"a/b":1})"},
      // Names that must stay escaped to be written again keep their text.
      {R"({"a\"b":1})", R"(a\"b)", R"({"a\"b":1})"},
      {R"({"a\u0022b":1})", R"(a\u0022b)", R"({"a\u0022b":1})"},
      {R"({"a\nb":1})", R"(a\nb)", R"({"a\nb":1})"},
      {R"({"\ud83d":1})", R"(\ud83d)", R"({"\ud83d":1})"},
      {R"({"x\q":1})", R"(x\q)", R"({"x\q":1})"},
  };
  for (const Case& c : cases) {
    TkztJSON Doc;
    Doc.Read(c.Text);
    ASSERT_EQ(Doc.GetCount(), 1) << c.Text;
    EXPECT_NE(Doc.GetNode(c.Name), nullptr) << c.Text;
    EXPECT_EQ(Doc.GetText(), c.Written) << c.Text;
  }
  std::string out;
  EXPECT_TRUE(kztJSONUnescape(R"(a\"\\\/\b\f\n\r\t\u0041)", out));
  EXPECT_EQ(out, "a\"\\/\b\f\n\r\tA");
  // In order: a lone backslash, too few digits, a digit that is not hexadecimal, a low surrogate
  // with no high one before it, a high surrogate followed by an ordinary character, and an unknown
  // escape letter. What out holds after a failure is not checked.
  for (const char* bad : {"\\", "\\u12", "\\u12G4", "\\udc00", "\\ud800\\u0041", "\\x"})
    EXPECT_FALSE(kztJSONUnescape(bad, out)) << bad;
}

TEST(JSONReader, StructureAndKinds) {
  TkztJSON Doc;
  Doc.Read(R"({"o":{"k":"v"},"l":[1,[2]],"s":"t","n":-1,"b":true,"z":null})");
  ASSERT_EQ(Doc.GetCount(), 6);
  // Listed in the order of the members in the text, so index i here pairs with GetItem(i). The
  // test therefore also relies on members staying in reading order.
  const TkztJSONtype Kinds[] = {kztJSONObject, kztJSONList,    kztJSONString,
                                kztJSONNumber, kztJSONBoolean, kztJSONNull};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Doc.GetItem(i)->GetJSONType(), Kinds[i]) << i;
  EXPECT_EQ(Doc.GetNode("o")->GetNode("k")->GetValue(), "v");
  // A container has no text of its own, so its value is its subtree written out compactly, without
  // its own name.
  EXPECT_EQ(Doc.GetNode("o")->GetValue(), R"({"k":"v"})");
  EXPECT_EQ(Doc.GetNode("l")->GetValue(), "[1,[2]]");
  EXPECT_EQ(Doc.GetNode("l")->GetCount(), 2);
  EXPECT_EQ(Doc.GetNode("l")->GetItem(1)->GetItem(0)->GetValue(), "2");
  EXPECT_EQ(Doc.GetNode("z")->GetValue(), "null");
  EXPECT_EQ(Doc.GetNode("O"), nullptr);  // names compare exactly
  EXPECT_EQ(Doc.GetItem(6), nullptr);
  EXPECT_EQ(Doc.GetItem(-1), nullptr);
  EXPECT_EQ(Doc.GetNode("s")->GetCount(), 0);
}

TEST(JSONReader, NestingDepthIsLimited) {
  const std::string Deep = std::string(100000, '[') + std::string(100000, ']');
  TkztJSON Doc;
  Doc.Read(Deep);  // no stack overflow: malformed past the limit
  EXPECT_TRUE(Doc.GetIsArray());
  int Depth = 0;
  // The outermost bracket is the document itself, so the walk starts one level down and Depth
  // counts the lists nested below the root.
  std::shared_ptr<IkztObjectJSON> Node = Doc.GetItem(0);
  while (Node) {
    ++Depth;
    Node = Node->GetCount() ? Node->GetItem(0) : nullptr;
  }
  EXPECT_EQ(Depth, Doc.MaxDepth);
  // Within the limit the text reads whole.
  Doc.MaxDepth = 600;
  // The root takes one of the 500 brackets and leaves 499 nested lists, within the 600 just set.
  // The same document object is used again, so the failed deep read must leave nothing behind.
  const std::string Fits = std::string(500, '[') + std::string(500, ']');
  Doc.Read(Fits);
  EXPECT_EQ(Doc.GetText(), Fits);
}

TEST(JSONDocument, AddPair) {
  TkztJSON Doc;
  Doc.AddPair("s", "text");
  // The casts choose the overload. The next value, 1 << 40 = 1099511627776, does not fit in 32
  // bits and has to travel through the 64-bit one.
  Doc.AddPair("i", int32_t(-5));
  Doc.AddPair("l", int64_t(1) << 40);
  Doc.AddPair("d", 1.5);
  Doc.AddPair("b", true);
  Doc.AddPair("z");
  Doc.AddPair("e", R"({"x":1})");  // embedded JSON, written as it stands
  Doc.AddPair("a", "[1,2]");
  Doc.AddObject("o", R"({"k":[true]})");
  Doc.AddArray("arr", "[1,{\"y\":2}]");
  EXPECT_EQ(Doc.GetText(),
            R"({"s":"text","i":-5,"l":1099511627776,"d":1.5,"b":true,"z":null,"e":{"x":1},)"
            R"("a":[1,2],"o":{"k":[true]},"arr":[1,{"y":2}]})");
  EXPECT_EQ(Doc.GetNode("b")->GetJSONType(), kztJSONBoolean);
  EXPECT_EQ(Doc.GetNode("arr")->GetJSONType(), kztJSONList);
}

TEST(JSONDocument, ReplacingAValueRederivesItsKind) {
  TkztJSON Doc;
  auto First = Doc.AddPair("a", int32_t(1));
  auto Second = Doc.AddPair("a", "x");
  // This compares pointers: adding a name that exists changes the node in place, so a node the
  // caller already holds shows the new value. Read differs, as it keeps duplicate names as
  // separate members.
  EXPECT_EQ(First, Second);
  EXPECT_EQ(Doc.GetCount(), 1);
  EXPECT_EQ(Doc.GetText(), R"({"a":"x"})");
  Doc.AddArray("a", "[1]");
  EXPECT_EQ(Doc.GetText(), R"({"a":[1]})");
  Doc.AddPair("a", false);
  EXPECT_EQ(Doc.GetText(), R"({"a":false})");
  Doc.EscapeStrings = true;
  Doc.AddPair("a", "q\"");
  EXPECT_EQ(Doc.GetText(), R"({"a":"q\""})");
  EXPECT_EQ(Doc.GetNode("a")->GetJSONType(), kztJSONString);
}

TEST(JSONDocument, ArraysAppendAndSpecialValues) {
  TkztJSON Arr;
  Arr.SetIsArray(true);
  Arr.AddPair("x", int32_t(1));
  Arr.AddPair("x", int32_t(2));
  Arr.AddArray("x", "[3]");  // no name inside an array
  EXPECT_EQ(Arr.GetText(), "[1,2,[3]]");

  TkztJSON Doc;
  // JSON has no spelling for NaN or infinity, so they are written as null, which keeps the text
  // valid.
  Doc.AddPair("nan", std::nan(""));
  Doc.AddPair("inf", std::numeric_limits<double>::infinity());
  Doc.AddPair("tiny", 0.1);
  Doc.AddPair("big", 1e300);
  EXPECT_EQ(Doc.GetText(), R"({"nan":null,"inf":null,"tiny":0.1,"big":1e+300})");

  Doc.Clear();
  EXPECT_EQ(Doc.GetText(), "{}");
  // Clear empties the content but keeps the kind: the array writes [] where the object above
  // writes {}, and the nested list below stays a list.
  Arr.Clear();
  EXPECT_EQ(Arr.GetText(), "[]");
  Doc.AddArray("l", "[1]");
  Doc.GetNode("l")->Clear();
  EXPECT_EQ(Doc.GetText(), R"({"l":[]})");

  // A node without a kind writes nothing, commas stay right.
  Doc.Read(R"({"a":1,"b":2})");
  Doc.SetItem(1, std::make_shared<TkztObjectJSON>());
  EXPECT_EQ(Doc.GetText(), R"({"a":1})");
  // A node built by hand needs its kind and its value. SetNode uses "a" just to find the slot; the
  // name written afterwards is the new node's own, hence c in the result.
  auto Replacement = std::make_shared<TkztObjectJSON>();
  Replacement->SetName("c");
  Replacement->SetJSONType(kztJSONBoolean);
  Replacement->SetValue("true");
  Doc.SetNode("a", Replacement);
  EXPECT_EQ(Doc.GetText(), R"({"c":true})");
}

TEST(JSONDocument, EscapeStrings) {
  TkztJSON Doc;
  Doc.EscapeStrings = true;
  Doc.AddPair("k\n", std::string("line\n\xC3\xA9\t\x01\x0b/\\\"\x7f\xF0\x9F\x98\x80\xFF", 19));
  EXPECT_EQ(Doc.GetText(), R"({"k\n":"line\n\u00E9\t\u0001\u000B\/\\\")"
                           "\x7f"
                           R"(\uD83D\uDE00\u00FF"})");
  EXPECT_EQ(TkztJSON::EscapeString("\b\f\r"), R"(\b\f\r)");
}

TEST(JSONDocument, Factory) {
  std::shared_ptr<IkztJSON> Doc = kztGetJSONInstance();
  Doc->AddPair("a", "b");
  std::shared_ptr<IkztObjectJSON> Node = Doc->GetNode("a");
  kztFreeJSONInstance(Doc);
  EXPECT_EQ(Doc, nullptr);
  EXPECT_EQ(Node->GetValue(), "b");  // a held node outlives its document
}

std::string ReadFile(const std::filesystem::path& P) {
  std::ifstream In(P, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// Writes the length as four bytes, lowest first, then the bytes: 300 = 0x12C becomes 2C 01 00 00.
// A separator would not do, since fixtures may contain arbitrary bytes. The size must fit in 32
// bits.
void PutRecord(std::string& Out, const std::string& S) {
  for (int i = 0; i < 4; ++i) Out.push_back(static_cast<char>(S.size() >> (8 * i)));
  Out += S;
}

const std::filesystem::path kSuite =
    std::filesystem::path(KZT_SOURCE_DIR) / "tests/core/fixtures/json-test-suite";

TEST(JSONTestSuite, AcceptedDocumentsKeepTheirStructure) {
  // The model has no place for a scalar at the top level.
  const std::set<std::string> TopLevelScalars = {
      "y_structure_lonely_false.json",         "y_structure_lonely_int.json",
      "y_structure_lonely_negative_real.json", "y_structure_lonely_null.json",
      "y_structure_lonely_string.json",        "y_structure_lonely_true.json",
      "y_structure_string_empty.json",         "y_string_space.json"};
  std::string Records;
  int Cases = 0;
  for (const auto& E : std::filesystem::directory_iterator(kSuite)) {
    const std::string Name = E.path().filename().string();
    if (Name.rfind("y_", 0) != 0) continue;
    const std::string Text = ReadFile(E.path());
    TkztJSON Doc;
    Doc.Read(Text);
    const std::string Out = Doc.GetText();
    if (TopLevelScalars.count(Name)) {
      EXPECT_EQ(Out, "{}") << Name;
      continue;
    }
    ++Cases;
    EXPECT_EQ(Rewrite(Out), Out) << Name;  // written text reads back the same
    // Three records per document, in this order: name, text read, text written. The skipped
    // scalars must stay out, because {} is not the value they held.
    PutRecord(Records, Name);
    PutRecord(Records, Text);
    PutRecord(Records, Out);
  }
  ASSERT_GT(Cases, 80);

  const char* Python = "/usr/bin/python3";
  if (access(Python, X_OK) != 0) GTEST_SKIP() << "no " << Python;
  char Path[] = "/tmp/kzt_json_XXXXXX";
  // mkstemp fills in the X characters of Path, which is why Path is a writable array, and creates
  // the file. The descriptor is not needed, as the stream below opens the file by name.
  const int Fd = mkstemp(Path);
  ASSERT_GE(Fd, 0);
  close(Fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script is started.
  std::ofstream(Path, std::ios::binary) << Records;
  const std::string Cmd =
      std::string(Python) + " " + KZT_SOURCE_DIR + "/tests/core/fixtures/json_compare.py " + Path;
  const int Rc = std::system(Cmd.c_str());
  std::remove(Path);
  EXPECT_EQ(Rc, 0) << "documents whose value changed are listed above";
}

TEST(JSONTestSuite, RejectedAndUndecidedDocumentsAreSafe) {
  int Cases = 0;
  for (const auto& E : std::filesystem::directory_iterator(kSuite)) {
    const std::string Name = E.path().filename().string();
    if (Name.rfind("n_", 0) != 0 && Name.rfind("i_", 0) != 0) continue;
    ++Cases;
    TkztJSON Doc;
    Doc.Read(ReadFile(E.path()));
    // Whatever was read writes out and reads back the same.
    const std::string Out = Doc.GetText();
    // Makes no claim about how much of a bad document is kept, just that what was written is
    // stable when read and written once more.
    EXPECT_EQ(Rewrite(Out), Out) << Name;
  }
  EXPECT_GT(Cases, 200);
}

}  // namespace
}  // namespace kzt
