// Files of the document root kept between answers. A file asked for again
// costs its reads alone, or nothing at all when it is small enough to be kept
// in memory, instead of an open, a stat, its reads and a close.
//
// A kept file is served only while its path names it unchanged. The kernel
// tells of changes (inotify): every folder on the path and the file itself
// are watched, and the change reports are read before a kept file is served,
// once per batch of received requests (HTTP2ReadBatch) instead of once per
// request. A file whose folders could not all be watched has its path looked
// at again (a stat) every time it is served.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Classes.h"

namespace kzt {

// A descriptor shared by the answers that read it; closed with the last.
class TkztServedFile {
 public:
  explicit TkztServedFile(int AHandle) : Handle(AHandle) {}
  ~TkztServedFile();
  TkztServedFile(const TkztServedFile&) = delete;
  TkztServedFile& operator=(const TkztServedFile&) = delete;

  const int Handle;
};

// One answer's view of a served file: positioned reads of its own, so any
// number of answers read one descriptor at once. Its size is the one taken
// when the file was opened or found unchanged: a file growing while served
// is not sent past the length the answer stated.
class TkztServedFileStream final : public TStream {
 public:
  TkztServedFileStream(std::shared_ptr<const TkztServedFile> AFile, int64_t ASize)
      : FFile(std::move(AFile)), FSize(ASize) {}
  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  void SetSize(int64_t) override {}
  int64_t GetSize() override { return FSize; }

 private:
  const std::shared_ptr<const TkztServedFile> FFile;
  const int64_t FSize;
  int64_t FPosition = 0;
};

// One answer's view of a file kept in memory, shared with the other answers.
class TkztServedBytesStream final : public TStream {
 public:
  explicit TkztServedBytesStream(std::shared_ptr<const std::string> ABytes)
      : FBytes(std::move(ABytes)) {}
  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  void SetSize(int64_t) override {}
  int64_t GetSize() override { return static_cast<int64_t>(FBytes->size()); }

 private:
  const std::shared_ptr<const std::string> FBytes;
  int64_t FPosition = 0;
};

// At most ACapacity files, the least recently served leaving first; those of
// at most AMemoryLimit bytes are kept in memory (so at most ACapacity times
// that), the others as open descriptors. A file is found again only while
// its path names the same file unchanged (device, inode, size, modification
// and change times): a file replaced, rewritten, removed or made unreadable
// is opened again the long way.
class TkztServedFiles {
 public:
  explicit TkztServedFiles(size_t ACapacity = 64, size_t AMemoryLimit = 64 * 1024);
  ~TkztServedFiles();
  TkztServedFiles(const TkztServedFiles&) = delete;
  TkztServedFiles& operator=(const TkztServedFiles&) = delete;

  // The stream and content type of the file kept for APath, or null. ABatch
  // names the batch of received bytes the request came from (HTTP2ReadBatch;
  // 0: none): the change reports are read once per batch on each thread.
  std::unique_ptr<TStream> Find(const std::string& APath, std::string& AContentType,
                                uint64_t ABatch = 0);
  // Keeps a file just opened (AHandle, taken over, as AStat describes it)
  // and returns the answer's stream over it.
  std::unique_ptr<TStream> Keep(const std::string& APath, int AHandle, const struct stat& AStat,
                                const std::string& AContentType);
  // Forgets every kept file; descriptors being read by an answer close with
  // its end.
  void Clear();
  size_t Count();

 private:
  struct TEntry {
    std::string Path;
    std::shared_ptr<const TkztServedFile> File;  // or
    std::shared_ptr<const std::string> Bytes;
    dev_t Device;
    ino_t Inode;
    int64_t Size;
    timespec Modified;
    timespec Changed;
    std::string ContentType;
    std::vector<int> Watches;  // empty: not watched, looked at every time
  };
  struct TWatch {
    std::string Path;  // a folder ("/" included) or a kept file
    int Users = 0;
  };
  void ReadChanges();
  std::vector<int> WatchPath(const std::string& APath);
  void Forget(std::list<TEntry>::iterator AEntry);
  void ForgetAll();
  // Lets go of one use of each watch, removing those no kept file uses.
  void Unwatch(const std::vector<int>& AWatches);

  const size_t FCapacity;
  const size_t FMemoryLimit;
  const uint64_t FSerial;  // tells instances apart in a thread's note of its last check
  std::mutex FLock;        // guards FEntries, FByPath, FWatches and FNotify's making and reads
  bool FNotifyMade = false;
  int FNotify = -1;            // the inotify descriptor; -1: none, paths looked at every time
  std::list<TEntry> FEntries;  // most recently served first
  std::unordered_map<std::string_view, std::list<TEntry>::iterator> FByPath;
  std::unordered_map<int, TWatch> FWatches;
};

}  // namespace kzt
