/*
 * Checks the string list and the memory, string, byte and file streams through their public calls.
 * The list tests cover parsing and writing delimited text, lookup by name, case folding and
 * sorting, and compare whole contents as plain vectors. The stream tests follow one position
 * through reads, writes, seeks and size changes, so their steps depend on the ones before. The
 * file test works in a temporary directory that it removes at the end.
 */
#include "platform/Classes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

using namespace kzt;

namespace {
std::vector<std::string> Items(const TStrings& s) {
  return {s.begin(), s.end()};
}
using V = std::vector<std::string>;
}  // namespace

TEST(StringList, SetDelimitedTextTable) {
  struct Case {
    const char* Name;
    char Delimiter;
    bool Strict;
    const char* Text;
    V Expected;
  };
  // Without the strict setting a blank separates items just as the delimiter does, so " a b , c "
  // gives a, b and c; with it only the delimiter does and the blanks stay. Empty text gives no
  // items, while two quotes give one empty item.
  const Case cases[] = {
      {"plain", ',', false, "a,b,c", {"a", "b", "c"}},
      {"blanks split when not strict", ',', false, " a b , c ", {"a", "b", "c"}},
      {"blanks stay when strict", ',', true, " a b , c ", {" a b ", " c "}},
      {"quoted keeps delimiter", ',', false, "\"a,b\",c", {"a,b", "c"}},
      {"doubled quote", ',', true, "\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
      {"unterminated quote takes the rest", ',', true, "\"abc,def", {"abc,def"}},
      {"empty items", ',', true, ",a,,b,", {"", "a", "", "b", ""}},
      {"other delimiter", ';', true, "x=1; y=2", {"x=1", " y=2"}},
      {"empty text", ',', true, "", {}},
      {"two quotes is one empty item", ',', true, "\"\"", {""}},
      {"text after closing quote is a new item", ',', true, "\"a\"b,c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TStringList l;
    l.Delimiter = c.Delimiter;
    l.StrictDelimiter = c.Strict;
    // The list already holds an item, so the result also shows that the new text replaces the
    // earlier contents.
    l.Add("old");
    l.SetDelimitedText(c.Text);
    EXPECT_EQ(Items(l), c.Expected);
  }
}

TEST(StringList, GetDelimitedTextQuotesAndRoundTrips) {
  struct Case {
    V Items;
    bool Strict;
    const char* Expected;
  };
  // Blanks need quotes only when not strict; a delimiter inside an item needs them in strict mode
  // too. A single empty item is written as two quotes, since empty text would read back as no
  // items, but ",x," needs none: its two delimiters already give three items.
  const Case cases[] = {
      {{"a", "b"}, false, "a,b"},    {{"a b", "c"}, false, "\"a b\",c"},
      {{"a b", "c"}, true, "a b,c"}, {{"a,b", "say \"x\""}, true, "\"a,b\",\"say \"\"x\"\"\""},
      {{""}, true, "\"\""},          {{"", "x", ""}, true, ",x,"},
  };
  for (const auto& c : cases) {
    TStringList l;
    l.StrictDelimiter = c.Strict;
    for (const auto& s : c.Items) l.Add(s);
    EXPECT_EQ(l.GetDelimitedText(), c.Expected);
    TStringList back;
    back.StrictDelimiter = c.Strict;
    back.SetDelimitedText(l.GetDelimitedText());
    EXPECT_EQ(Items(back), c.Items) << c.Expected;
  }
}

TEST(StringList, CommaTextIgnoresTheListSettings) {
  TStringList l;
  l.Delimiter = ';';
  l.StrictDelimiter = true;
  // Comma text splits at commas and blanks whatever the settings say, so a and b come apart
  // although StrictDelimiter is on.
  l.SetCommaText("a b,\"c d\";e");
  // Text right after a closing quote starts a new item.
  EXPECT_EQ(Items(l), (V{"a", "b", "c d", ";e"}));
  EXPECT_EQ(l.GetCommaText(), "a,b,\"c d\",;e");
  EXPECT_EQ(l.Delimiter, ';');
  EXPECT_TRUE(l.StrictDelimiter);
}

TEST(StringList, TextUsesCrLfAndSplitsAnyLineBreak) {
  TStringList l;
  // CR LF counts as one break, and so does a lone CR or LF. The last break ends the empty fifth
  // line and starts no sixth.
  l.SetText("a\r\nb\nc\rd\r\n\r\n");
  EXPECT_EQ(Items(l), (V{"a", "b", "c", "d", ""}));
  EXPECT_EQ(l.GetText(), "a\r\nb\r\nc\r\nd\r\n\r\n");
}

TEST(StringList, NamesAndValues) {
  TStringList l;
  l.SetDelimitedText("Host=example,Upgrade=websocket,flag,Key=a=b");
  EXPECT_EQ(l.IndexOfName("UPGRADE"), 1);
  EXPECT_EQ(l.Values("upgrade"), "websocket");
  EXPECT_EQ(l.Values("key"), "a=b");
  EXPECT_EQ(l.Values("flag"), "");
  EXPECT_EQ(l.Names(2), "");
  EXPECT_EQ(l.Names(3), "Key");
  EXPECT_EQ(l.ValueFromIndex(0), "example");
  // An existing name keeps its place, but the entry is rewritten with the name as given, so Host
  // becomes host. An unknown name is appended, and an empty value removes the entry, which moves
  // flag from 2 to 1.
  l.SetValues("host", "other");
  EXPECT_EQ(l[0], "host=other");
  l.SetValues("New", "1");
  EXPECT_EQ(l[4], "New=1");
  l.SetValues("upgrade", "");
  EXPECT_EQ(l.IndexOfName("Upgrade"), -1);
  EXPECT_EQ(l.Count(), 4);
  EXPECT_EQ(l.IndexOf("FLAG"), 1);
  l.CaseSensitive = true;
  EXPECT_EQ(l.IndexOf("FLAG"), -1);
}

// Names are found and ordered as their upper-case forms compare, whether
// the texts are ASCII (compared in place) or not.
TEST(StringList, CaseInsensitiveMatchingAgreesWithUpperCaseForms) {
  // The marks [, _ and ` lie between Z and a in ASCII, so folding to lower case would order them
  // differently: A (65) comes before _ (95), but a (97) after it.
  const char* texts[] = {"Content-Length",
                         "CONTENT-LENGTH",
                         "content-length",
                         "content-lengths",
                         "content",
                         "",
                         "a",
                         "B",
                         "[",
                         "_",
                         "`",
                         "{",
                         "\xC3\xA4rger",
                         "\xC3\x84RGER",
                         "\xC3\xA4",
                         "i\xC4\xB1",
                         "II",
                         "\xC4\xB1",
                         "I",
                         ("stra\xC3\x9F"
                          "e"),
                         "STRASSE",
                         "x\xFF",
                         "X\xFF",
                         "x\xFE"};
  for (const char* a : texts) {
    for (const char* b : texts) {
      TStringList list;
      list.Add(a);
      // The list holds the text alone at 0 and as a name at 1, so IndexOf must answer 0 and
      // IndexOfName 1; the bare text has no "=" and cannot match as a name.
      list.Add(std::string(a) + "=v");
      const bool same = AnsiUpperCase(a) == AnsiUpperCase(b);
      EXPECT_EQ(list.IndexOf(b), same ? 0 : -1) << a << " / " << b;
      EXPECT_EQ(list.IndexOfName(b), same ? 1 : -1) << a << " / " << b;
    }
  }
  TStringList sorted;
  for (const char* t : texts) sorted.Add(t);
  sorted.SetSorted(true);
  for (int i = 1; i < sorted.Count(); ++i)
    EXPECT_LE(AnsiUpperCase(sorted[i - 1]), AnsiUpperCase(sorted[i])) << sorted[i];
}

TEST(StringList, EditingAndIndexErrors) {
  TStringList l;
  l.Add("b");
  l.Insert(0, "a");
  l.Insert(2, "c");
  l.Exchange(0, 2);
  EXPECT_EQ(Items(l), (V{"c", "b", "a"}));
  l.Delete(1);
  EXPECT_EQ(Items(l), (V{"c", "a"}));
  EXPECT_THROW(l.Strings(2), EListError);
  EXPECT_THROW(l.Delete(-1), EListError);
  EXPECT_THROW(l.Insert(3, "x"), EListError);
  // Adding the list to itself must stop after the two items it held at the start.
  l.AddStrings(l);
  EXPECT_EQ(Items(l), (V{"c", "a", "c", "a"}));
}

TEST(StringList, SortedAndDuplicates) {
  const TDuplicates modes[] = {dupIgnore, dupAccept, dupError};
  for (const TDuplicates mode : modes) {
    TStringList l;
    l.Duplicates = mode;
    l.SetSorted(true);
    l.Add("pear");
    l.Add("Apple");
    l.Add("fig");
    if (mode == dupError) {
      EXPECT_THROW(l.Add("APPLE"), EListError);
    } else {
      l.Add("APPLE");
    }
    // The order ignores case. An accepted second spelling goes in front of the first; when it is
    // ignored or refused, the first one stays alone.
    const V expected =
        mode == dupAccept ? V{"APPLE", "Apple", "fig", "pear"} : V{"Apple", "fig", "pear"};
    EXPECT_EQ(Items(l), expected) << mode;
    EXPECT_EQ(l.IndexOf("FIG"), mode == dupAccept ? 2 : 1);
    EXPECT_THROW(l.Insert(0, "x"), EListError);
  }
}

TEST(MemoryStream, ReadWriteSeekAndSize) {
  TMemoryStream s;
  s.WriteBuffer("hello", 5);
  EXPECT_EQ(s.GetSize(), 5);
  EXPECT_EQ(s.GetPosition(), 5);
  EXPECT_EQ(s.Seek(-3, soEnd), 2);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "llo");
  EXPECT_EQ(s.Read(buf, 8), 0);
  EXPECT_THROW(s.ReadBuffer(buf, 1), EReadError);
  s.SetPosition(7);  // writing past the end fills the gap with zeros
  s.WriteBuffer("!", 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 8),
            std::string("hello\0\0!", 8));
  s.SetSize(2);
  EXPECT_EQ(s.GetPosition(), 2);
  s.SetPosition(-4);
  EXPECT_EQ(s.Read(buf, 1), 0);
  EXPECT_EQ(s.Write("x", 1), 0);

  TStringStream src("0123456789");
  src.SetPosition(4);
  TBytesStream dst;
  // The copy starts at the source's position, 4, and leaves it at 7. A count of 0 then copies all
  // ten bytes, 3 + 10 = 13, and leaves the source at its end, where asking for one more throws.
  EXPECT_EQ(dst.CopyFrom(src, 3), 3);
  EXPECT_EQ(dst.Bytes(), (TBytes{'4', '5', '6'}));
  EXPECT_EQ(dst.CopyFrom(src, 0), 10);  // 0: everything from the start
  EXPECT_EQ(dst.GetSize(), 13);
  EXPECT_THROW(dst.CopyFrom(src, 1), EReadError);
  src.SetPosition(8);
  EXPECT_EQ(src.ReadString(100), "89");
}

TEST(MemoryStream, TakeFromMovesTheBytesAndEmptiesTheSource) {
  TStringStream src("payload");
  src.SetPosition(3);
  // The target has bytes of its own and both positions are off zero, to show that the whole source
  // replaces the whole target.
  TBytesStream dst(TBytes{'o', 'l', 'd'});
  dst.SetPosition(2);
  dst.TakeFrom(src);
  EXPECT_EQ(dst.Bytes(), (TBytes{'p', 'a', 'y', 'l', 'o', 'a', 'd'}));
  EXPECT_EQ(dst.GetPosition(), 0);
  EXPECT_EQ(src.GetSize(), 0);
  EXPECT_EQ(src.GetPosition(), 0);
  dst.TakeFrom(dst);  // itself: nothing changes
  EXPECT_EQ(dst.GetSize(), 7);
}

TEST(FileStream, RoundTripAndOpenErrors) {
  char dir[] = "/tmp/kzt_classes_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string name = std::string(dir) + "/data.bin";
  {
    TStringStream content("file content");
    content.SaveToFile(name);
  }
  {
    TFileStream f(name, fmOpenReadWrite);
    EXPECT_EQ(f.GetSize(), 12);
    f.Seek(0, soEnd);
    f.WriteBuffer("!", 1);
    // The stream stands at 13 after the append; cutting the file to 5 bytes pulls the position
    // back to 5.
    f.SetSize(5);
    EXPECT_EQ(f.GetPosition(), 5);
  }
  TMemoryStream m;
  m.LoadFromFile(name);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 5), "file ");
  {
    // The position the stream keeps is the descriptor's, through reads,
    // seeks and writes; the size is the file's now, grown by another writer
    // included; a descriptor taken over reads from its start.
    TFileStream f(::open(name.c_str(), O_RDWR | O_CLOEXEC), name);
    char buf[3];
    f.ReadBuffer(buf, 3);
    EXPECT_EQ(f.GetPosition(), 3);
    EXPECT_EQ(f.Seek(1, soCurrent), 4);
    EXPECT_EQ(f.Seek(-2, soEnd), 3);
    // This overwrites the last two of the five bytes, so the size stays 5 and the other stream's
    // append makes it 8.
    f.WriteBuffer("XY", 2);
    EXPECT_EQ(f.GetPosition(), 5);
    TFileStream other(name, fmOpenReadWrite);
    other.Seek(0, soEnd);
    other.WriteBuffer("123", 3);
    EXPECT_EQ(f.GetSize(), 8);
    EXPECT_EQ(f.GetPosition(), 5);
    f.SetPosition(0);
    char all[8];
    f.ReadBuffer(all, 8);
    EXPECT_EQ(std::string(all, 8), "filXY123");
    EXPECT_EQ(f.GetPosition(), 8);
  }
  EXPECT_THROW(TFileStream(std::string(dir) + "/missing", fmOpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(std::string(dir) + "/no/such/dir", fmCreate), EFCreateError);
  unlink(name.c_str());
  rmdir(dir);
}
