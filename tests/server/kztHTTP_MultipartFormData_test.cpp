// The multipart decoder on bodies held in memory, with files in a fresh folder.
#include "server/kztHTTP_MultipartFormData.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Classes.h"

namespace kzt {
namespace {

namespace fs = std::filesystem;

// Delimiter lines in the bodies are this text with two more dashes in front, and the closing one
// has two behind it as well. It is 30 characters long, so a delimiter with its leading CRLF and
// dashes takes 34 bytes.
const std::string kBoundary = "----kztBoundary7MA4YWxkTrZu0gW";

struct TPart {
  std::string Name;
  std::string FileName;  // empty: a plain field
  std::string Content;
};

// Names and contents go in as given, without quoting or escaping, so a case can send slashes,
// control bytes or CRLF. The CRLF after each content belongs to the next delimiter. With no parts
// the result is the closing delimiter alone.
std::string Body(const std::vector<TPart>& AParts, const std::string& ABoundary = kBoundary) {
  std::string body;
  for (const TPart& p : AParts) {
    body += "--" + ABoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.Name + "\"";
    if (!p.FileName.empty()) body += "; filename=\"" + p.FileName + "\"";
    body += "\r\n";
    if (!p.FileName.empty()) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + p.Content + "\r\n";
  }
  body += "--" + ABoundary + "--\r\n";
  return body;
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated. CR, LF and NUL can
// all occur in them, which text samples would not cover.
std::string RandomBytes(size_t ASize, unsigned ASeed) {
  std::mt19937 rng(ASeed);
  std::string s(ASize, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// A file that can't be opened reads as an empty string, so comparing with non-empty content also
// catches a missing file.
std::string ReadFile(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class MultipartTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, which therefore has to be a writable array
  // and not a literal.
  void SetUp() override {
    char templ[] = "/tmp/kzt-multipart-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    Dir = templ;
  }
  // remove_all deletes a symbolic link itself and doesn't follow it, so a test may leave links in
  // the folder.
  void TearDown() override { fs::remove_all(Dir); }

  // Decodes ABody; fields and saved files are collected.
  void Decode(const std::string& ABody, int32_t ABlockSize = 100000,
              const std::string& ABoundary = kBoundary) {
    TkztHTTPMultipartFormDataDecoder decoder;
    decoder.ReadBlockSize = ABlockSize;
    // Configure runs after the block size is set and before the two collecting handlers are
    // attached. A test can thus change limits or add OnBeforeSaveFile, but an OnReadInput or
    // OnAfterSaveFile set there would be replaced.
    Configure(decoder);
    decoder.OnReadInput = [this](TkztHTTPMultipartFormDataDecoder*, const std::string& n,
                                 const std::string& v) { Fields.emplace_back(n, v); };
    decoder.OnAfterSaveFile = [this](TkztHTTPMultipartFormDataDecoder*, const std::string& n,
                                     const std::string& p) { Saved.push_back(p + n); };
    TStringStream stream(ABody);
    // Fields and Saved are only appended to, so results of several calls add up until a test
    // clears them. Exceptions of the decoder pass through to the test.
    decoder.ExtractFiles(stream, ABoundary, Dir.string() + "/");
  }
  // Directory order is unspecified, hence the sort. Subfolders are listed by name but not entered.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::function<void(TkztHTTPMultipartFormDataDecoder&)> Configure = [](auto&) {};
  fs::path Dir;
  std::vector<std::pair<std::string, std::string>> Fields;
  std::vector<std::string> Saved;
};

TEST_F(MultipartTest, FilesAndFieldsWhereverTheBlocksEnd) {
  // Binary files over 100,000 bytes; the block sizes move every delimiter
  // across block edges, including ones that split it in two.
  const std::string a = RandomBytes(100003, 1);
  const std::string b = RandomBytes(150000, 2);
  const std::string body = Body({{"title", "", "hello world"},
                                 {"first", "a.bin", a},
                                 {"second", "b.bin", b},
                                 {"note", "", "line1\r\nline2"}});
  // The search starts at the file name in the header, so it finds the delimiter that ends a.bin
  // and not the one before it. The offset is that of the CR, so a block of firstEnd + 1 bytes ends
  // between CR and LF. The cuts below are 1, 6, 11 and so on up to 31, all inside the 34 bytes.
  const size_t firstEnd = body.find("\r\n--" + kBoundary, body.find("a.bin"));
  // The body is a little over 250,000 bytes: 1 << 20 takes it in one read, while 4096 needs more
  // than sixty.
  std::vector<int32_t> sizes = {100000, 1 << 20, 4096, 65536};
  // Blocks that end inside the delimiter after the first file.
  for (int32_t cut = 1; cut < static_cast<int32_t>(kBoundary.size()) + 4; cut += 5)
    sizes.push_back(static_cast<int32_t>(firstEnd) + cut);
  for (int32_t size : sizes) {
    SCOPED_TRACE("block size " + std::to_string(size));
    // Decode appends, so the lists must be emptied for the counts to hold. The files stay, and
    // from the second round on a.bin and b.bin are saved over existing ones.
    Fields.clear();
    Saved.clear();
    Decode(body, size);
    EXPECT_EQ(ReadFile(Dir / "a.bin"), a);
    EXPECT_EQ(ReadFile(Dir / "b.bin"), b);
    ASSERT_EQ(Fields.size(), 2u);
    // A field's value keeps the CRLF that stands before the next delimiter, whereas a file's
    // content loses it: "hello world" arrives with two bytes more, a.bin with exactly its 100,003.
    EXPECT_EQ(Fields[0], std::make_pair(std::string("title"), std::string("hello world\r\n")));
    EXPECT_EQ(Fields[1], std::make_pair(std::string("note"), std::string("line1\r\nline2\r\n")));
    EXPECT_EQ(Saved.size(), 2u);
  }
}

TEST_F(MultipartTest, AllPartsOfABodyInsideOneFullBlock) {
  // The closing delimiter is in the first full block: the parts after the
  // first one are decoded all the same.
  std::string body = Body({{"x", "1.txt", "one"}, {"y", "2.txt", "two"}, {"z", "", "three"}});
  body += std::string(5000, 'e');  // an epilogue, so that the block is full
  Decode(body, 4096);
  EXPECT_EQ(ReadFile(Dir / "1.txt"), "one");
  EXPECT_EQ(ReadFile(Dir / "2.txt"), "two");
  ASSERT_EQ(Fields.size(), 1u);
  EXPECT_EQ(Fields[0].second, "three\r\n");
}

TEST_F(MultipartTest, HeaderParameters) {
  // The cases cover a semicolon inside quotes, names in any letter case, a value without quotes
  // and another header line in front. Asking for name when filename comes first must not match the
  // end of "filename". An absent parameter gives an empty string.
  struct TCase {
    const char* Header;
    const char* Param;
    const char* Expected;
  } cases[] = {
      {"Content-Disposition: form-data; name=\"field\"\r\n", "name", "field"},
      {"Content-Disposition: form-data; filename=\"a;b.txt\"; name=\"f\"\r\n", "filename",
       "a;b.txt"},
      {"Content-Disposition: form-data; filename=\"a;b.txt\"; name=\"f\"\r\n", "name", "f"},
      {"content-type: text/plain\r\nCONTENT-DISPOSITION: form-data; NAME=plain\r\n", "name",
       "plain"},
      {"Content-Disposition: form-data\r\n", "name", ""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TkztHTTPMultipartFormDataDecoder::GetHeaderParameter(c.Header, c.Param), c.Expected)
        << c.Header << " / " << c.Param;
}

TEST_F(MultipartTest, FileNamesKeepTheirLastComponentOrAreRefused) {
  // Both kinds of slash separate folders. A name is refused when its last component is empty, "."
  // or "..", or when it holds a control byte. Each case is tried on SafeFileName alone and then
  // through a whole decode.
  struct TCase {
    std::string Sent;
    std::string Saved;  // empty: refused
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/evil.txt", "evil.txt"},
      {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
      {"semi;colon.txt", "semi;colon.txt"},
      {"..", ""},
      {"dir/", ""},
      {"a/.", ""},
      {std::string("bad\x01name"), ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sent);
    EXPECT_EQ(TkztHTTPMultipartFormDataDecoder::SafeFileName(c.Sent), c.Saved);
    const std::string body = Body({{"f", c.Sent, "data"}});
    if (c.Saved.empty()) {
      try {
        Decode(body);
        ADD_FAILURE() << "not refused";
      } catch (const EkztMultipartError& e) {
        EXPECT_EQ(e.Status, 400);
      }
      EXPECT_TRUE(Listing().empty());
    } else {
      Decode(body);
      EXPECT_EQ(Listing(), std::vector<std::string>{c.Saved});
      EXPECT_EQ(ReadFile(Dir / c.Saved), "data");
      // Removed so that the next case's listing holds its own file only.
      fs::remove(Dir / c.Saved);
    }
  }
  EXPECT_FALSE(fs::exists(Dir.parent_path() / "evil.txt"));
}

TEST_F(MultipartTest, RefusedBodiesLeaveNoFileBehind) {
  // Malformed bodies give 400, exceeded limits 413. The 40,000-byte header runs into the decoder's
  // default limit, as its case sets none. The cut file spans more than three blocks of 100,000
  // bytes before the input ends without a delimiter.
  struct TCase {
    const char* What;
    std::string Body;
    std::string Boundary;
    std::function<void(TkztHTTPMultipartFormDataDecoder&)> Limits;
    int Status;
  } cases[] = {
      {"empty boundary", Body({{"a", "", "x"}}), "", [](auto&) {}, 400},
      {"field over its limit", Body({{"f", "", std::string(2000, 'v')}}), kBoundary,
       [](auto& d) { d.MaxFieldSize = 1000; }, 413},
      {"too many parts", Body({{"a", "", "1"}, {"b", "", "2"}, {"c", "", "3"}}), kBoundary,
       [](auto& d) { d.MaxParts = 2; }, 413},
      {"header over its limit",
       "--" + kBoundary + "\r\nX-Long: " + std::string(40000, 'h') + "\r\n\r\nx\r\n--" + kBoundary +
           "--",
       kBoundary, [](auto&) {}, 413},
      {"body cut inside a file",
       "--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"f\"; "
           "filename=\"cut.bin\"\r\n\r\n" +
           std::string(300000, 'c'),
       kBoundary, [](auto&) {}, 400},
  };
  for (TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Each case replaces the previous limits, and Decode makes a new decoder, so no limit carries
    // over to the next case.
    Configure = c.Limits;
    try {
      Decode(c.Body, 100000, c.Boundary);
      ADD_FAILURE() << "not refused";
    } catch (const EkztMultipartError& e) {
      EXPECT_EQ(e.Status, c.Status);
    }
    EXPECT_TRUE(Listing().empty());
  }
}

TEST_F(MultipartTest, BodiesWithNothingToDecode) {
  // Input without a delimiter is no error, unlike a body that ends inside a file part.
  Decode("");
  Decode("no delimiter here at all, just bytes");
  // A part with neither name is skipped; the next one still counts.
  Decode("--" + kBoundary + "\r\nContent-Type: text/plain\r\n\r\nskipped\r\n--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"kept\"\r\n\r\nv\r\n--" + kBoundary + "--");
  // The count covers all three calls, so it also shows that the first two delivered no field.
  ASSERT_EQ(Fields.size(), 1u);
  EXPECT_EQ(Fields[0].first, "kept");
  EXPECT_TRUE(Saved.empty());
  EXPECT_TRUE(Listing().empty());
}

TEST_F(MultipartTest, BeforeSaveFileMayMoveTheFile) {
  const fs::path other = Dir / "elsewhere";
  fs::create_directory(other);
  Configure = [&](TkztHTTPMultipartFormDataDecoder& d) {
    // Name and folder are passed by reference, and what the handler leaves in them decides where
    // the file goes.
    d.OnBeforeSaveFile = [&](TkztHTTPMultipartFormDataDecoder*, std::string& n, std::string& p) {
      n = "renamed.txt";
      p = other.string();  // no trailing delimiter
    };
  };
  Decode(Body({{"f", "orig.txt", "moved"}}));
  EXPECT_EQ(ReadFile(other / "renamed.txt"), "moved");
  ASSERT_EQ(Saved.size(), 1u);
  // The slash shows that the decoder completed the folder before it reported the saved file.
  EXPECT_EQ(Saved[0], other.string() + "/renamed.txt");
}

TEST_F(MultipartTest, ASymbolicLinkInTheFolderIsNotWrittenThrough) {
  const fs::path target = Dir / "target";
  fs::create_directory(Dir / "up");
  { std::ofstream(target) << "original"; }
  fs::create_symlink(target, Dir / "up" / "link.txt");
  Configure = [&](TkztHTTPMultipartFormDataDecoder& d) {
    d.OnBeforeSaveFile = [&](TkztHTTPMultipartFormDataDecoder*, std::string&, std::string& p) {
      p = (Dir / "up").string();
    };
  };
  // Any exception type will do here; what counts is the target's content afterwards.
  EXPECT_ANY_THROW(Decode(Body({{"f", "link.txt", "overwritten"}})));
  EXPECT_EQ(ReadFile(target), "original");
}

}  // namespace
}  // namespace kzt
