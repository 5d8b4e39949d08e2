#include "server/kztWebSocket_Server_ServedFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace kzt {

namespace {

bool SameTime(const timespec& A, const timespec& B) {
  return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec;
}

// True when APath still names that very file, unchanged: the path looked
// at again without following a link at its end (the long way refuses links).
bool NamesFile(const std::string& APath, dev_t ADevice, ino_t AInode, int64_t ASize,
               const timespec& AModified, const timespec& AChanged) {
  struct stat st {};
  return ::fstatat(AT_FDCWD, APath.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_dev == ADevice && st.st_ino == AInode && static_cast<int64_t>(st.st_size) == ASize &&
         SameTime(st.st_mtim, AModified) && SameTime(st.st_ctim, AChanged);
}

// An answer's stream over a file kept in memory, or else over its descriptor.
std::unique_ptr<TStream> StreamOver(std::shared_ptr<const std::string> ABytes,
                                    std::shared_ptr<const TkztServedFile> AFile, int64_t ASize) {
  if (ABytes) return std::make_unique<TkztServedBytesStream>(std::move(ABytes));
  return std::make_unique<TkztServedFileStream>(std::move(AFile), ASize);
}

// Every change to a folder's entries or to the folder itself; the names in
// a report tell which entry it was.
constexpr uint32_t kFolderChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR;
// A kept file written to, changed in its mode, times or links (a rename over
// it or its removal), whichever path it was reached by.
constexpr uint32_t kFileChanges =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

std::atomic<uint64_t> gServedFilesSerial{0};

// The last check of change reports this thread made: of which instance, in
// which batch of received bytes.
thread_local struct {
  uint64_t Serial = 0;
  uint64_t Batch = 0;
} tChecked;

// True when APath is absolute and names each folder once: no empty, "." or
// ".." part, no slash at its end. Only such a path is watched, so that the
// folder and name of a report can be matched with it as they stand.
bool IsPlainPath(std::string_view APath) {
  if (APath.size() < 2 || APath[0] != '/' || APath.back() == '/') return false;
  for (size_t start = 1; start <= APath.size();) {
    size_t slash = APath.find('/', start);
    if (slash == std::string_view::npos) slash = APath.size();
    const std::string_view part = APath.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// True when APath is AFolder's entry AName or lies beneath it.
bool IsAtOrBeneath(std::string_view APath, std::string_view AFolder, std::string_view AName) {
  if (AFolder != "/") {
    if (!APath.starts_with(AFolder)) return false;
    APath.remove_prefix(AFolder.size());
  }
  if (!APath.starts_with('/')) return false;
  APath.remove_prefix(1);
  if (!APath.starts_with(AName)) return false;
  APath.remove_prefix(AName.size());
  return APath.empty() || APath[0] == '/';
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

int64_t TkztServedBytesStream::Read(void* ABuffer, int64_t ACount) {
  const int64_t size = static_cast<int64_t>(FBytes->size());
  const int64_t n = std::max<int64_t>(0, std::min(ACount, size - FPosition));
  if (n > 0) std::memcpy(ABuffer, FBytes->data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TkztServedBytesStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  const int64_t size = static_cast<int64_t>(FBytes->size());
  const int64_t base = AOrigin == soBeginning ? 0 : (AOrigin == soCurrent ? FPosition : size);
  const int64_t to = base + AOffset;
  if (to < 0) return -1;
  FPosition = to;
  return FPosition;
}

TkztServedFiles::TkztServedFiles(size_t ACapacity, size_t AMemoryLimit)
    : FCapacity(ACapacity), FMemoryLimit(AMemoryLimit), FSerial(++gServedFilesSerial) {}

TkztServedFiles::~TkztServedFiles() {
  if (FNotify >= 0) ::close(FNotify);
}

std::unique_ptr<TStream> TkztServedFiles::Find(const std::string& APath, std::string& AContentType,
                                               uint64_t ABatch) {
  std::shared_ptr<const TkztServedFile> file;
  dev_t device;
  ino_t inode;
  int64_t size;
  timespec modified, changed;
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto at = FByPath.find(APath);
    if (at == FByPath.end()) return nullptr;
    if (!at->second->Watches.empty()) {
      if (ABatch == 0 || tChecked.Serial != FSerial || tChecked.Batch != ABatch) {
        ReadChanges();
        tChecked.Serial = FSerial;
        tChecked.Batch = ABatch;
        at = FByPath.find(APath);
        if (at == FByPath.end()) return nullptr;
      }
      const auto entry = at->second;
      if (!entry->Watches.empty()) {
        // No report concerns it: the very file kept, unchanged.
        FEntries.splice(FEntries.begin(), FEntries, entry);
        AContentType = entry->ContentType;
        return StreamOver(entry->Bytes, entry->File, entry->Size);
      }
    }
    const TEntry& e = *at->second;
    file = e.File, device = e.Device, inode = e.Inode, size = e.Size;
    modified = e.Modified, changed = e.Changed;
  }
  // Not watched: the path is looked at again, outside the lock.
  const bool same = NamesFile(APath, device, inode, size, modified, changed);
  std::lock_guard<std::mutex> lock(FLock);
  auto at = FByPath.find(APath);
  if (at == FByPath.end() || at->second->File != file || !at->second->Watches.empty())
    return nullptr;
  const auto entry = at->second;
  if (!same) {
    Forget(entry);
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
  if (FCapacity == 0) return std::make_unique<TkztServedFileStream>(std::move(file), size);
  std::lock_guard<std::mutex> lock(FLock);
  if (auto at = FByPath.find(APath); at != FByPath.end()) Forget(at->second);
  while (FEntries.size() >= FCapacity) Forget(std::prev(FEntries.end()));
  // Watched before anything more is read of it: a change from now on is
  // reported; one before is seen by the stat below.
  std::vector<int> watches = WatchPath(APath);
  std::shared_ptr<const std::string> bytes;
  if (!watches.empty() && static_cast<uint64_t>(size) <= FMemoryLimit) {
    auto read = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
    TkztServedFileStream whole(file, size);
    if (whole.Read(read->data(), size) == size) bytes = std::move(read);
  }
  if (!NamesFile(APath, AStat.st_dev, AStat.st_ino, size, AStat.st_mtim, AStat.st_ctim)) {
    // Changed while it was being kept: this answer alone reads it.
    Unwatch(watches);
    return StreamOver(std::move(bytes), std::move(file), size);
  }
  FEntries.push_front(TEntry{APath, bytes ? nullptr : file, bytes, AStat.st_dev, AStat.st_ino, size,
                             AStat.st_mtim, AStat.st_ctim, AContentType, std::move(watches)});
  FByPath.emplace(FEntries.front().Path, FEntries.begin());
  return StreamOver(std::move(bytes), std::move(file), size);
}

void TkztServedFiles::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  ForgetAll();
}

size_t TkztServedFiles::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FEntries.size();
}

std::vector<int> TkztServedFiles::WatchPath(const std::string& APath) {
  std::vector<int> watches;
  if (!IsPlainPath(APath)) return watches;
  // Made with the first file kept. Without it (the user's instances used
  // up) every path is looked at each time it is served.
  if (!FNotifyMade) {
    FNotifyMade = true;
    FNotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  if (FNotify < 0) return watches;
  // Every folder from "/" down, then the file.
  for (size_t end = 0; end != std::string::npos;) {
    const size_t next = APath.find('/', end + 1);
    const bool isFile = next == std::string::npos;
    const std::string path = end == 0 ? std::string("/") : APath.substr(0, end);
    const std::string& target = isFile ? APath : path;
    const int w =
        ::inotify_add_watch(FNotify, target.c_str(), isFile ? kFileChanges : kFolderChanges);
    if (w < 0) {
      // Out of watches, or a folder not readable: looked at every time.
      Unwatch(watches);
      return {};
    }
    TWatch& watch = FWatches[w];
    if (watch.Users++ == 0) watch.Path = target;
    watches.push_back(w);
    if (isFile) break;
    end = next;
  }
  return watches;
}

void TkztServedFiles::ReadChanges() {
  // Room for many reports; a read that leaves less than one report's room
  // may have left reports behind, and reads again.
  alignas(inotify_event) char buf[16 * 1024];
  constexpr size_t kLargest = sizeof(inotify_event) + NAME_MAX + 1;
  for (;;) {
    const ssize_t n = ::read(FNotify, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // The reports cannot be read: nothing kept can be trusted.
      ForgetAll();
      return;
    }
    for (const char* p = buf; p < buf + n;) {
      inotify_event event;
      std::memcpy(&event, p, sizeof event);
      const std::string_view name(event.len ? p + sizeof event : "");
      p += sizeof event + event.len;
      if (event.mask & IN_Q_OVERFLOW) {
        ForgetAll();
        continue;
      }
      const auto watch = FWatches.find(event.wd);
      if (watch == FWatches.end()) continue;  // a watch let go already
      // A report with a name concerns the files at or beneath that entry of
      // the folder; one without, those watched through it.
      const std::string folder = name.empty() ? std::string() : watch->second.Path;
      for (auto it = FEntries.begin(); it != FEntries.end();) {
        const auto next = std::next(it);
        const bool concerned = name.empty() ? std::find(it->Watches.begin(), it->Watches.end(),
                                                        event.wd) != it->Watches.end()
                                            : IsAtOrBeneath(it->Path, folder, name);
        if (concerned) Forget(it);
        it = next;
      }
      if (event.mask & IN_IGNORED) FWatches.erase(event.wd);
    }
    if (static_cast<size_t>(n) + kLargest <= sizeof buf) return;
  }
}

void TkztServedFiles::Forget(std::list<TEntry>::iterator AEntry) {
  Unwatch(AEntry->Watches);
  FByPath.erase(AEntry->Path);
  FEntries.erase(AEntry);
}

void TkztServedFiles::ForgetAll() {
  while (!FEntries.empty()) Forget(FEntries.begin());
}

void TkztServedFiles::Unwatch(const std::vector<int>& AWatches) {
  // A watch the kernel let go already (its folder removed) is no longer listed.
  for (int w : AWatches) {
    auto at = FWatches.find(w);
    if (at != FWatches.end() && --at->second.Users == 0) {
      ::inotify_rm_watch(FNotify, w);
      FWatches.erase(at);
    }
  }
}

}  // namespace kzt
