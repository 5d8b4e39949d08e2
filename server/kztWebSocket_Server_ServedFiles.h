// Files of the document root kept open between answers: a file asked for
// again costs one stat of its path (to see it is still the very file kept)
// and its reads, instead of an open, a stat, its reads and a close.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// At most ACapacity files, the least recently served leaving first. A file
// is found again only when its path still names the same file unchanged
// (device, inode, size, modification and change times): a file replaced,
// rewritten, removed or made unreadable is opened again the long way.
class TkztServedFiles {
 public:
  explicit TkztServedFiles(size_t ACapacity = 64) : FCapacity(ACapacity) {}

  // The stream and content type of the file kept for APath, or null.
  std::unique_ptr<TStream> Find(const std::string& APath, std::string& AContentType);
  // Keeps a file just opened (AHandle, taken over, as AStat describes it)
  // and returns the answer's stream over it.
  std::unique_ptr<TStream> Keep(const std::string& APath, int AHandle, const struct stat& AStat,
                                const std::string& AContentType);
  // Closes every kept descriptor not being read by an answer.
  void Clear();
  size_t Count();

 private:
  struct TEntry {
    std::string Path;
    std::shared_ptr<const TkztServedFile> File;
    dev_t Device;
    ino_t Inode;
    int64_t Size;
    timespec Modified;
    timespec Changed;
    std::string ContentType;
  };
  const size_t FCapacity;
  std::mutex FLock;            // guards FEntries and FByPath
  std::list<TEntry> FEntries;  // most recently served first
  std::unordered_map<std::string_view, std::list<TEntry>::iterator> FByPath;
};

}  // namespace kzt
