#include "server/kztWebSocket_Server_ServedFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kzt {

namespace {

bool SameTime(const timespec& A, const timespec& B) {
  return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec;
}

}  // namespace

TkztServedFile::~TkztServedFile() {
  ::close(Handle);
}

int64_t TkztServedFileStream::Read(void* ABuffer, int64_t ACount) {
  int64_t done = 0;
  const int64_t want = std::min(ACount, FSize - FPosition);
  while (done < want) {
    const ssize_t r =
        ::pread(FFile->Handle, static_cast<uint8_t*>(ABuffer) + done,
                static_cast<size_t>(want - done), static_cast<off_t>(FPosition + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += r;
  }
  FPosition += done;
  return done;
}

int64_t TkztServedFileStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  const int64_t base = AOrigin == soBeginning ? 0 : (AOrigin == soCurrent ? FPosition : FSize);
  const int64_t to = base + AOffset;
  if (to < 0) return -1;
  FPosition = to;
  return FPosition;
}

std::unique_ptr<TStream> TkztServedFiles::Find(const std::string& APath,
                                               std::string& AContentType) {
  std::shared_ptr<const TkztServedFile> file;
  dev_t device;
  ino_t inode;
  int64_t size;
  timespec modified, changed;
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto at = FByPath.find(APath);
    if (at == FByPath.end()) return nullptr;
    const TEntry& e = *at->second;
    file = e.File, device = e.Device, inode = e.Inode, size = e.Size;
    modified = e.Modified, changed = e.Changed;
  }
  // Outside the lock: the path is looked at again, without following a
  // link at its end (the long way refuses links).
  struct stat st {};
  const bool same = ::fstatat(AT_FDCWD, APath.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode &&
                    static_cast<int64_t>(st.st_size) == size && SameTime(st.st_mtim, modified) &&
                    SameTime(st.st_ctim, changed);
  std::lock_guard<std::mutex> lock(FLock);
  auto at = FByPath.find(APath);
  if (at == FByPath.end() || at->second->File != file) return nullptr;
  const auto entry = at->second;
  if (!same) {
    FByPath.erase(at);
    FEntries.erase(entry);
    return nullptr;
  }
  FEntries.splice(FEntries.begin(), FEntries, entry);
  AContentType = entry->ContentType;
  return std::make_unique<TkztServedFileStream>(std::move(file), size);
}

std::unique_ptr<TStream> TkztServedFiles::Keep(const std::string& APath, int AHandle,
                                               const struct stat& AStat,
                                               const std::string& AContentType) {
  auto file = std::make_shared<const TkztServedFile>(AHandle);
  const int64_t size = static_cast<int64_t>(AStat.st_size);
  if (FCapacity > 0) {
    std::lock_guard<std::mutex> lock(FLock);
    if (auto at = FByPath.find(APath); at != FByPath.end()) {
      const auto entry = at->second;
      FByPath.erase(at);
      FEntries.erase(entry);
    }
    while (FEntries.size() >= FCapacity) {
      FByPath.erase(FEntries.back().Path);
      FEntries.pop_back();
    }
    FEntries.push_front(TEntry{APath, file, AStat.st_dev, AStat.st_ino, size, AStat.st_mtim,
                               AStat.st_ctim, AContentType});
    FByPath.emplace(FEntries.front().Path, FEntries.begin());
  }
  return std::make_unique<TkztServedFileStream>(std::move(file), size);
}

void TkztServedFiles::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FByPath.clear();
  FEntries.clear();
}

size_t TkztServedFiles::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FEntries.size();
}

}  // namespace kzt
