/*
 * Keeps lists of strings and streams of bytes behind common interfaces. TStrings holds its items
 * in one vector and builds name/value lookup, delimited text and line text on top of it;
 * TStringList adds a sorted mode in which lookups and insertions share one binary search. TStream
 * builds exact reads, exact writes and copying from the basic Read, Write and Seek, which the
 * memory and file streams supply. Failures surface as exceptions from the exact calls, while the
 * basic ones return short counts.
 */
#include "platform/Classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kzt {

// ---- TStrings ----------------------------------------------------------------

void TStrings::CheckIndex(int AIndex, bool AAllowEnd) const {
  // AAllowEnd admits the position just behind the last item, which only an insertion may use: with
  // 3 items, index 3 is valid for Insert but not for Strings or Delete.
  if (AIndex < 0 || AIndex > Count() || (AIndex == Count() && !AAllowEnd))
    throw EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
}

const std::string& TStrings::Strings(int AIndex) const {
  CheckIndex(AIndex);
  return FItems[static_cast<size_t>(AIndex)];
}

void TStrings::SetStrings(int AIndex, const std::string& S) {
  CheckIndex(AIndex);
  FItems[static_cast<size_t>(AIndex)] = S;
}

int TStrings::Add(const std::string& S) {
  FItems.push_back(S);
  return Count() - 1;
}

void TStrings::AddStrings(const TStrings& AStrings) {
  const std::vector<std::string> copy = AStrings.FItems;  // AStrings may be *this
  for (const auto& s : copy) Add(s);
}

void TStrings::Insert(int AIndex, const std::string& S) {
  CheckIndex(AIndex, true);
  FItems.insert(FItems.begin() + AIndex, S);
}

void TStrings::Delete(int AIndex) {
  CheckIndex(AIndex);
  FItems.erase(FItems.begin() + AIndex);
}

void TStrings::Assign(const TStrings& ASource) {
  // Without this check Clear would empty the source before it is copied.
  if (&ASource == this) return;
  Clear();
  AddStrings(ASource);
}

void TStrings::Exchange(int AIndex1, int AIndex2) {
  CheckIndex(AIndex1);
  CheckIndex(AIndex2);
  std::swap(FItems[static_cast<size_t>(AIndex1)], FItems[static_cast<size_t>(AIndex2)]);
}

namespace {

// Case-insensitive order of two texts: as their upper-case forms compare.
// Header names and keys are ASCII: compared in place, byte by byte. A byte
// outside ASCII in the part still equal so far takes the full Unicode road.
int CompareTextsNoCase(std::string_view A, std::string_view B) {
  const size_t n = std::min(A.size(), B.size());
  for (size_t i = 0; i < n; ++i) {
    auto a = static_cast<uint8_t>(A[i]), b = static_cast<uint8_t>(B[i]);
    if (a >= 0x80 || b >= 0x80) {
      const std::string ua = AnsiUpperCase(A), ub = AnsiUpperCase(B);
      return ua.compare(ub) < 0 ? -1 : (ua == ub ? 0 : 1);
    }
    // Folding goes up, not down, and that decides the order around the characters between the two
    // cases: '_' (95) sorts after 'a', which becomes 65, but would sort before it if letters were
    // lowered.
    if (a >= 'a' && a <= 'z') a -= 32;
    if (b >= 'a' && b <= 'z') b -= 32;
    if (a != b) return a < b ? -1 : 1;
  }
  // One is a prefix of the other, and so are their upper-case forms.
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

}  // namespace

int TStrings::CompareStrings(const std::string& A, const std::string& B) const {
  // Results are reduced to -1, 0 or 1, the same range the case-insensitive road gives.
  if (CaseSensitive) return A.compare(B) < 0 ? -1 : (A == B ? 0 : 1);
  return CompareTextsNoCase(A, B);
}

int TStrings::IndexOf(const std::string& S) const {
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(FItems[static_cast<size_t>(i)], S) == 0) return i;
  return -1;
}

// Finds the first item whose part before the first separator equals AName. Items without a
// separator are passed over, so plain text never matches as a name. With '=' as separator, "a=b=c"
// has the name "a" and the value "b=c".
int TStrings::IndexOfName(const std::string& AName) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& item = FItems[static_cast<size_t>(i)];
    const size_t p = item.find(NameValueSeparator);
    if (p == std::string::npos) continue;
    const std::string_view name = std::string_view(item).substr(0, p);
    if (CaseSensitive ? name == AName : CompareTextsNoCase(name, AName) == 0) return i;
  }
  return -1;
}

std::string TStrings::Names(int AIndex) const {
  const std::string& item = Strings(AIndex);
  const size_t p = item.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : item.substr(0, p);
}

std::string TStrings::ValueFromIndex(int AIndex) const {
  const std::string& item = Strings(AIndex);
  const size_t p = item.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : item.substr(p + 1);
}

// A missing name and a name with an empty value both give an empty string; IndexOfName tells them
// apart.
std::string TStrings::Values(const std::string& AName) const {
  const int i = IndexOfName(AName);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

// An empty value removes the entry instead of storing "name=". Only the first match is replaced or
// removed; further items with the same name stay.
void TStrings::SetValues(const std::string& AName, const std::string& AValue) {
  int i = IndexOfName(AName);
  if (AValue.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  const std::string item = AName + NameValueSeparator + AValue;
  if (i < 0)
    Add(item);
  else
    SetStrings(i, item);
}

namespace {

// The cast keeps bytes of 0x80 and above, negative where char is signed, from counting as blanks.
// NUL is not a blank here.
bool IsBlank(char c) {
  return c != 0 && static_cast<uint8_t>(c) <= ' ';
}

// The item quoted with AQuote, quote characters inside doubled.
std::string Quoted(const std::string& s, char AQuote) {
  std::string out(1, AQuote);
  for (char c : s) {
    out.push_back(c);
    if (c == AQuote) out.push_back(c);
  }
  out.push_back(AQuote);
  return out;
}

}  // namespace

std::string TStrings::GetDelimitedText() const {
  // A single empty item must survive a round trip, so it is written as two quotes.
  if (Count() == 1 && FItems[0].empty() && QuoteChar != 0) return std::string(2, QuoteChar);
  std::string out;
  for (size_t i = 0; i < FItems.size(); ++i) {
    const std::string& s = FItems[i];
    bool quote = false;
    // An item needs quotes when the reader would otherwise split or misread it. With ',' and '"',
    // the item a b is written as "a b", but stays bare under StrictDelimiter, where blanks do not
    // separate. Without a QuoteChar nothing is quoted.
    if (QuoteChar != 0)
      for (char c : s)
        if (c == QuoteChar || c == Delimiter ||
            (!StrictDelimiter && static_cast<uint8_t>(c) <= ' ')) {
          quote = true;
          break;
        }
    if (i > 0) out.push_back(Delimiter);
    out += quote ? Quoted(s, QuoteChar) : s;
  }
  return out;
}

// Reads one item per turn, then at most one delimiter. Unless StrictDelimiter is set, blanks
// around items are dropped and blanks alone also separate, so a b gives two items. Two delimiters
// in a row give an empty item between them: a,,b yields a, an empty string and b.
void TStrings::SetDelimitedText(std::string_view v) {
  Clear();
  size_t p = 0;
  const size_t n = v.size();
  auto skipBlanks = [&] {
    if (!StrictDelimiter)
      while (p < n && IsBlank(v[p])) ++p;
  };
  skipBlanks();
  while (p < n) {
    std::string item;
    if (QuoteChar != 0 && v[p] == QuoteChar) {
      // Quoted: up to the closing quote (the rest when it never closes).
      ++p;
      while (p < n) {
        if (v[p] == QuoteChar) {
          // A doubled quote stands for one quote character and does not end the item: "x""y" is
          // read as x"y.
          if (p + 1 < n && v[p + 1] == QuoteChar) {
            item.push_back(QuoteChar);
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item.push_back(v[p++]);
      }
    } else {
      const size_t start = p;
      while (p < n && v[p] != Delimiter && (StrictDelimiter || !IsBlank(v[p]))) ++p;
      item.assign(v.substr(start, p - start));
    }
    Add(item);
    skipBlanks();
    if (p < n && v[p] == Delimiter) {
      if (p + 1 == n) Add("");  // a trailing delimiter ends with an empty item
      ++p;
      skipBlanks();
    }
  }
}

std::string TStrings::GetCommaText() const {
  // Works on a copy, so the list's own delimiter settings stay untouched.
  TStrings copy(*this);
  copy.Delimiter = ',';
  copy.QuoteChar = '"';
  copy.StrictDelimiter = false;
  return copy.GetDelimitedText();
}

void TStrings::SetCommaText(std::string_view AValue) {
  // Parsed completely before the list is cleared, so AValue may even point into one of this list's
  // items. The separate list also keeps the caller's delimiter settings unchanged.
  TStrings parsed;
  parsed.Delimiter = ',';
  parsed.QuoteChar = '"';
  parsed.StrictDelimiter = false;
  parsed.SetDelimitedText(AValue);
  Clear();
  for (const auto& s : parsed.FItems) Add(s);
}

// The last item gets a line break too; SetText adds no empty item for a final break, so the two
// fit together.
std::string TStrings::GetText() const {
  std::string out;
  for (const auto& s : FItems) {
    out += s;
    out += LineBreak;
  }
  return out;
}

void TStrings::SetText(std::string_view v) {
  Clear();
  size_t p = 0;
  while (p < v.size()) {
    size_t e = p;
    while (e < v.size() && v[e] != '\r' && v[e] != '\n') ++e;
    Add(std::string(v.substr(p, e - p)));
    // A CR directly followed by LF counts as one break, while a lone CR or LF is a break of its
    // own: "a\r\n\nb" gives a, an empty item and b.
    if (e < v.size() && v[e] == '\r') ++e;
    if (e < v.size() && v[e] == '\n') ++e;
    p = e;
  }
}

// ---- TStringList -------------------------------------------------------------

void TStringList::SetSorted(bool AValue) {
  // Sorting happens only on the change from unsorted to sorted; switching it off keeps the present
  // order.
  if (AValue && !FSorted) Sort();
  FSorted = AValue;
}

// Stable, so items that compare equal, such as "A" and "a" without CaseSensitive, keep their
// relative order.
void TStringList::Sort() {
  std::stable_sort(
      FItems.begin(), FItems.end(),
      [this](const std::string& a, const std::string& b) { return CompareStrings(a, b) < 0; });
}

// Binary search that needs the items ordered by CompareStrings; after a change of CaseSensitive
// the list must be sorted again before it is used. AIndex receives the match, or the place where S
// belongs when there is none: "b" in a, c gives false and 1.
bool TStringList::Find(const std::string& S, int& AIndex) const {
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int c = CompareStrings(FItems[static_cast<size_t>(mid)], S);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        // Without dupAccept the first hit ends the search, as lo now exceeds hi. With dupAccept it
        // goes on to the left for the first equal item: in b, b, b it returns 0, where the other
        // modes stop at 1.
        if (Duplicates != dupAccept) lo = mid;
      }
    }
  }
  AIndex = lo;
  return found;
}

// Duplicates matters only while the list is sorted. dupIgnore returns the index of the item
// already there; dupAccept inserts the new one in front of its equals.
int TStringList::Add(const std::string& S) {
  if (!FSorted) return TStrings::Add(S);
  int index;
  if (Find(S, index)) {
    if (Duplicates == dupIgnore) return index;
    if (Duplicates == dupError) throw EListError("String list does not allow duplicates");
  }
  FItems.insert(FItems.begin() + index, S);
  return index;
}

void TStringList::Insert(int AIndex, const std::string& S) {
  // A position chosen by the caller could break the order that Find relies on.
  if (FSorted) throw EListError("Operation not allowed on sorted list");
  TStrings::Insert(AIndex, S);
}

void TStringList::SetStrings(int AIndex, const std::string& S) {
  if (FSorted) throw EListError("Operation not allowed on sorted list");
  TStrings::SetStrings(AIndex, S);
}

int TStringList::IndexOf(const std::string& S) const {
  if (!FSorted) return TStrings::IndexOf(S);
  int index;
  return Find(S, index) ? index : -1;
}

// ---- TStream -----------------------------------------------------------------

int64_t TStream::GetSize() {
  // Measures by seeking to the end and back, so the stream must be seekable; the position is
  // restored afterwards.
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

// All or nothing: a short read throws, though the bytes that did arrive are already in ABuffer. A
// count of zero or less does nothing.
void TStream::ReadBuffer(void* ABuffer, int64_t ACount) {
  if (ACount > 0 && Read(ABuffer, ACount) != ACount) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* ABuffer, int64_t ACount) {
  if (ACount > 0 && Write(ABuffer, ACount) != ACount) throw EWriteError("Stream write error");
}

int64_t TStream::Read(TBytes& ABuffer, int64_t AOffset, int64_t ACount) {
  const auto size = static_cast<int64_t>(ABuffer.size());
  if (AOffset < 0 || ACount < 0 || AOffset > size) return 0;
  // The buffer is never enlarged: with 10 bytes, offset 8 and count 5, only 2 are transferred.
  ACount = std::min(ACount, size - AOffset);
  return Read(ABuffer.data() + AOffset, ACount);
}

int64_t TStream::Write(const TBytes& ABuffer, int64_t AOffset, int64_t ACount) {
  const auto size = static_cast<int64_t>(ABuffer.size());
  if (AOffset < 0 || ACount < 0 || AOffset > size) return 0;
  ACount = std::min(ACount, size - AOffset);
  return Write(ABuffer.data() + AOffset, ACount);
}

int64_t TStream::CopyFrom(TStream& ASource, int64_t ACount) {
  // A count of zero or less means the whole source from its start; a positive count copies from
  // the source's current position.
  if (ACount <= 0) {
    ASource.SetPosition(0);
    ACount = ASource.GetSize();
  }
  uint8_t buffer[65536];
  int64_t left = ACount;
  while (left > 0) {
    // Goes through the fixed buffer in pieces: 150000 bytes move as 65536, 65536 and 18928. If the
    // source ends early, ReadBuffer throws and the pieces already written stay in this stream.
    const int64_t chunk = std::min<int64_t>(left, sizeof buffer);
    ASource.ReadBuffer(buffer, chunk);
    WriteBuffer(buffer, chunk);
    left -= chunk;
  }
  return ACount;
}

// ---- TMemoryStream -----------------------------------------------------------

int64_t TMemoryStream::Read(void* ABuffer, int64_t ACount) {
  const auto size = static_cast<int64_t>(FData.size());
  if (ACount <= 0 || FPosition < 0 || FPosition >= size) return 0;
  const int64_t n = std::min(ACount, size - FPosition);
  std::memcpy(ABuffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0 || FPosition < 0) return 0;
  const int64_t end = FPosition + ACount;
  // Grows the data only when the write passes its end. After a seek beyond the end the gap is
  // filled with zeros: size 4, position 10 and 2 bytes written give size 12.
  if (end > static_cast<int64_t>(FData.size())) FData.resize(static_cast<size_t>(end));
  std::memcpy(FData.data() + FPosition, ABuffer, static_cast<size_t>(ACount));
  FPosition = end;
  return ACount;
}

// The position is not limited to the data: it may lie past the end or below zero, and Read and
// Write check for that. From soEnd the offset is normally negative: size 100 and -10 give 90.
int64_t TMemoryStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  switch (AOrigin) {
    case soBeginning:
      FPosition = AOffset;
      break;
    case soCurrent:
      FPosition += AOffset;
      break;
    case soEnd:
      FPosition = static_cast<int64_t>(FData.size()) + AOffset;
      break;
  }
  return FPosition;
}

void TMemoryStream::SetSize(int64_t ASize) {
  if (ASize < 0) ASize = 0;
  FData.resize(static_cast<size_t>(ASize));
  // A position behind the new end is pulled back to it, so the next write leaves no gap.
  if (FPosition > ASize) FPosition = ASize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::TakeFrom(TMemoryStream& ASource) {
  if (&ASource == this) return;
  FData = std::move(ASource.FData);
  // A moved-from container has no guaranteed content, so the source is emptied explicitly and
  // stays usable.
  ASource.FData = TBytes();
  FPosition = 0;
  ASource.FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& AStream) {
  AStream.SetPosition(0);
  const int64_t size = AStream.GetSize();
  // Filled apart from FData, so a read that throws leaves the present contents and position as
  // they were.
  TBytes data(static_cast<size_t>(std::max<int64_t>(size, 0)));
  AStream.ReadBuffer(data.data(), size);
  FData = std::move(data);
  FPosition = 0;
}

// Writes the whole content whatever the position is, and does not move it.
void TMemoryStream::SaveToStream(TStream& AStream) {
  AStream.WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

void TMemoryStream::LoadFromFile(const std::string& AFileName) {
  TFileStream file(AFileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SaveToFile(const std::string& AFileName) {
  TFileStream file(AFileName, fmCreate);
  SaveToStream(file);
}

std::string TStringStream::ReadString(int64_t ACount) {
  const int64_t available = std::max<int64_t>(0, GetSize() - FPosition);
  // A negative count reads nothing, and a count beyond the end is cut to what is left.
  const int64_t n = std::clamp<int64_t>(ACount, 0, available);
  std::string out(static_cast<size_t>(n), '\0');
  Read(out.data(), n);
  return out;
}

// ---- TFileStream -------------------------------------------------------------

TFileStream::TFileStream(const std::string& AFileName, uint16_t AMode) : FileName(AFileName) {
  // All bits of fmCreate must be set, since other modes may share some of them. Creating also
  // empties an existing file.
  if ((AMode & fmCreate) == fmCreate) {
    FHandle = ::open(AFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FHandle < 0)
      throw EFCreateError("Cannot create file \"" + AFileName + "\". " + std::strerror(errno));
    return;
  }
  // The low two bits of AMode choose the access; its other bits do not change the flags.
  int flags = O_RDONLY;
  if ((AMode & 3) == fmOpenWrite) flags = O_WRONLY;
  if ((AMode & 3) == fmOpenReadWrite) flags = O_RDWR;
  FHandle = ::open(AFileName.c_str(), flags | O_CLOEXEC);
  if (FHandle < 0)
    throw EFOpenError("Cannot open file \"" + AFileName + "\". " + std::strerror(errno));
}

// Takes over the handle: the destructor closes it, so the caller must not.
TFileStream::TFileStream(int AHandle, const std::string& AFileName)
    : FileName(AFileName), FHandle(AHandle) {}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

// Repeats until ACount bytes have arrived, as one read may return fewer. End of file or an error
// ends the loop, and the count so far is returned; ReadBuffer turns a short count into an
// exception.
int64_t TFileStream::Read(void* ABuffer, int64_t ACount) {
  int64_t done = 0;
  while (done < ACount) {
    const ssize_t r =
        ::read(FHandle, static_cast<uint8_t*>(ABuffer) + done, static_cast<size_t>(ACount - done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += r;
  }
  FPosition += done;
  return done;
}

int64_t TFileStream::Write(const void* ABuffer, int64_t ACount) {
  int64_t done = 0;
  while (done < ACount) {
    const ssize_t r = ::write(FHandle, static_cast<const uint8_t*>(ABuffer) + done,
                              static_cast<size_t>(ACount - done));
    if (r < 0 && errno == EINTR) continue;
    // An error after some progress still reports the bytes written so far, which WriteBuffer
    // treats as a failure.
    if (r <= 0) break;
    done += r;
  }
  FPosition += done;
  return done;
}

int64_t TFileStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  // Asking for the position, or seeking to where the stream already is, is answered from FPosition
  // without a system call. This relies on nothing else moving the handle's offset.
  if (AOrigin == soCurrent && AOffset == 0) return FPosition;
  if (AOrigin == soBeginning && AOffset == FPosition) return FPosition;
  const int whence =
      AOrigin == soBeginning ? SEEK_SET : (AOrigin == soCurrent ? SEEK_CUR : SEEK_END);
  const off_t r = ::lseek(FHandle, static_cast<off_t>(AOffset), whence);
  // A failed seek returns -1 and leaves FPosition at the last known place.
  if (r >= 0) FPosition = static_cast<int64_t>(r);
  return static_cast<int64_t>(r);
}

int64_t TFileStream::GetSize() {
  struct stat st {};
  // For a regular file fstat gives the size without moving the offset; anything else falls back to
  // seeking.
  if (::fstat(FHandle, &st) != 0 || !S_ISREG(st.st_mode)) return TStream::GetSize();
  return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t ASize) {
  if (::ftruncate(FHandle, static_cast<off_t>(std::max<int64_t>(ASize, 0))) != 0)
    throw EStreamError("Stream write error: " + std::string(std::strerror(errno)));
  // ftruncate does not move the file offset; left behind the new end, the next write would open a
  // gap of zeros.
  if (GetPosition() > ASize) SetPosition(ASize);
}

}  // namespace kzt
