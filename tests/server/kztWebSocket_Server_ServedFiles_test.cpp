// Document-root files kept open between answers: a kept file is served again
// only while its path still names it, and an answer's stream outlives its
// entry.
#include "server/kztWebSocket_Server_ServedFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/support/kztTestFiles.h"

namespace kzt {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

std::string ReadAll(TStream& AStream) {
  std::string out(static_cast<size_t>(AStream.GetSize()), '\0');
  out.resize(static_cast<size_t>(AStream.Read(out.data(), static_cast<int64_t>(out.size()))));
  return out;
}

// Opens APath as the server does and keeps it.
std::unique_ptr<TStream> OpenAndKeep(TkztServedFiles& AFiles, const std::string& APath) {
  const int handle = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) return nullptr;
  struct stat st {};
  ::fstat(handle, &st);
  return AFiles.Keep(APath, handle, st, "text/plain");
}

TEST(ServedFiles, AKeptFileIsFoundOnlyWhileItsPathNamesItUnchanged) {
  struct TCase {
    const char* Name;
    std::function<void(const TTempDir&, const std::string&)> Change;
    int Found;            // 1 found, 0 not, -1 either (a change within the clock's tick)
    const char* Content;  // what a found stream reads: never the old bytes
  };
  const TCase cases[] = {
      {"unchanged", [](const TTempDir&, const std::string&) {}, 1, "first"},
      {"another file of its folder made",
       [](const TTempDir& d, const std::string&) { WriteFile(d.File("sub/b.txt"), "b"); }, 1,
       "first"},
      // The same file written over in place: a new modification time sends it
      // the long way; within the same tick the kept descriptor reads the new
      // bytes.
      {"rewritten, same length",
       [](const TTempDir&, const std::string& p) {
         FILE* f = std::fopen(p.c_str(), "r+");
         std::fputs("FIRST", f);
         std::fclose(f);
       },
       -1, "FIRST"},
      {"rewritten, other length",
       [](const TTempDir&, const std::string& p) { WriteFile(p, "longer text"); }, 0, ""},
      {"rewritten through a link in another folder",
       [](const TTempDir& d, const std::string& p) {
         ASSERT_EQ(::link(p.c_str(), d.File("elsewhere").c_str()), 0);
         WriteFile(d.File("elsewhere"), "longer text");
       },
       0, ""},
      {"replaced by another file",
       [](const TTempDir& d, const std::string& p) {
         WriteFile(d.File("new"), "other");
         std::rename(d.File("new").c_str(), p.c_str());
       },
       0, ""},
      {"removed", [](const TTempDir&, const std::string& p) { ::unlink(p.c_str()); }, 0, ""},
      {"replaced by a link to itself",
       [](const TTempDir& d, const std::string& p) {
         std::rename(p.c_str(), d.File("moved").c_str());
         (void)!::symlink(d.File("moved").c_str(), p.c_str());
       },
       0, ""},
      {"made unreadable", [](const TTempDir&, const std::string& p) { ::chmod(p.c_str(), 0); }, 0,
       ""},
      {"its folder replaced by another holding the same name",
       [](const TTempDir& d, const std::string&) {
         std::rename(d.File("sub").c_str(), d.File("old").c_str());
         ::mkdir(d.File("sub").c_str(), 0700);
         WriteFile(d.File("sub/a.txt"), "other");
       },
       0, ""},
      // Still the very file, through a link: either is sound.
      {"its folder replaced by a link to it",
       [](const TTempDir& d, const std::string&) {
         std::rename(d.File("sub").c_str(), d.File("old").c_str());
         (void)!::symlink(d.File("old").c_str(), d.File("sub").c_str());
       },
       -1, "first"},
  };
  // Kept files are watched for changes, and the reports read before each
  // find (batch 0) or once per batch of requests; a path that is not plain
  // (here a doubled slash) is looked at every time instead.
  struct TRoad {
    const char* Name;
    const char* Separator;
    uint64_t Before, After;  // the batches of the finds before and after the change
  };
  const TRoad roads[] = {
      {"watched", "/", 0, 0}, {"watched, batches", "/", 1, 2}, {"looked at", "//", 0, 0}};
  for (const TRoad& road : roads) {
    for (const TCase& c : cases) {
      const std::string what = std::string(road.Name) + ": " + c.Name;
      TTempDir dir;
      ::mkdir(dir.File("sub").c_str(), 0700);
      const std::string path = dir.Path + "/sub" + road.Separator + "a.txt";
      WriteFile(path, "first");
      TkztServedFiles files;
      auto first = OpenAndKeep(files, path);
      ASSERT_TRUE(first) << what;
      EXPECT_EQ(ReadAll(*first), "first") << what;
      std::string type;
      auto before = files.Find(path, type, road.Before);
      ASSERT_TRUE(before) << what;
      EXPECT_EQ(ReadAll(*before), "first") << what;
      c.Change(dir, path);
      auto again = files.Find(path, type, road.After);
      if (c.Found >= 0) {
        EXPECT_EQ(bool(again), c.Found == 1) << what;
      }
      if (again) {
        EXPECT_EQ(ReadAll(*again), c.Content) << what;
        EXPECT_EQ(type, "text/plain") << what;
      } else {
        EXPECT_EQ(files.Count(), 0u) << what;  // a stale entry goes at once
      }
    }
  }
}

TEST(ServedFiles, CapacityBoundsTheKeptFilesAndStreamsOutliveTheirEntries) {
  TTempDir dir;
  TkztServedFiles files(2);
  std::unique_ptr<TStream> streams[3];
  for (int i = 0; i < 3; ++i) {
    WriteFile(dir.File(std::to_string(i)), "file " + std::to_string(i));
    streams[i] = OpenAndKeep(files, dir.File(std::to_string(i)));
    ASSERT_TRUE(streams[i]);
  }
  EXPECT_EQ(files.Count(), 2u);
  std::string type;
  EXPECT_FALSE(files.Find(dir.File("0"), type));  // the least recently served left
  EXPECT_TRUE(files.Find(dir.File("1"), type));
  files.Clear();
  EXPECT_EQ(files.Count(), 0u);
  // Answers under way still read their files after their entries went.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadAll(*streams[i]), "file " + std::to_string(i));
  // Positioned reads: two streams of one file do not move each other.
  WriteFile(dir.File("x"), "0123456789");
  auto a = OpenAndKeep(files, dir.File("x"));
  auto b = files.Find(dir.File("x"), type);
  ASSERT_TRUE(a && b);
  char buf[4];
  ASSERT_EQ(a->Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  ASSERT_EQ(b->Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  b->SetPosition(8);
  EXPECT_EQ(b->Read(buf, 4), 2);  // not past the length taken when found
  EXPECT_EQ(a->Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "4567");
}

}  // namespace
}  // namespace kzt
