#include "server/kztHTTP_MultipartFormData.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Classes.h"

namespace kzt {

namespace {

std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

bool SameAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(A[i]);
    unsigned char b = static_cast<unsigned char>(B[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// The file of a file part while it is written; removed unless finished.
class TPartFile {
 public:
  TPartFile() = default;
  TPartFile(const TPartFile&) = delete;
  TPartFile& operator=(const TPartFile&) = delete;
  ~TPartFile() { Abandon(); }

  void Create(const std::string& AFileName) {
    // O_NOFOLLOW: a link planted in the folder is not written through.
    FHandle =
        ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (FHandle < 0)
      throw EFCreateError("Cannot create file \"" + AFileName + "\". " + std::strerror(errno));
    FFileName = AFileName;
  }
  bool IsOpen() const { return FHandle >= 0; }
  void Write(const char* AData, size_t ALength) {
    while (ALength > 0) {
      ssize_t n = ::write(FHandle, AData, ALength);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw EWriteError("Cannot write file \"" + FFileName + "\". " + std::strerror(errno));
      }
      AData += n;
      ALength -= static_cast<size_t>(n);
    }
  }
  void Finish() {
    int handle = FHandle;
    FHandle = -1;
    if (::close(handle) != 0) {
      const int error = errno;
      ::unlink(FFileName.c_str());
      throw EWriteError("Cannot write file \"" + FFileName + "\". " + std::strerror(error));
    }
    FFileName.clear();
  }
  void Abandon() {
    if (FHandle < 0) return;
    ::close(FHandle);
    FHandle = -1;
    ::unlink(FFileName.c_str());
    FFileName.clear();
  }

 private:
  int FHandle = -1;
  std::string FFileName;
};

}  // namespace

std::string TkztHTTPMultipartFormDataDecoder::GetHeaderParameter(std::string_view AHeaderBlock,
                                                                 std::string_view AName) {
  while (!AHeaderBlock.empty()) {
    size_t eol = AHeaderBlock.find('\n');
    std::string_view line = AHeaderBlock.substr(0, eol);
    AHeaderBlock =
        eol == std::string_view::npos ? std::string_view() : AHeaderBlock.substr(eol + 1);
    // Items split at ";" outside double quotes.
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size() && line[i] == '"') quoted = !quoted;
      if (i < line.size() && (quoted || line[i] != ';')) continue;
      std::string_view item = TrimBlanks(line.substr(start, i - start));
      start = i + 1;
      size_t eq = item.find('=');
      if (eq == std::string_view::npos || !SameAscii(TrimBlanks(item.substr(0, eq)), AName))
        continue;
      std::string_view raw = TrimBlanks(item.substr(eq + 1));
      if (!raw.empty() && raw.back() == '\r') raw = TrimBlanks(raw.substr(0, raw.size() - 1));
      std::string value;
      for (char c : raw)
        if (c != '"') value += c;
      return value;
    }
  }
  return {};
}

std::string TkztHTTPMultipartFormDataDecoder::SafeFileName(std::string_view AName) {
  size_t slash = AName.find_last_of("/\\");
  if (slash != std::string_view::npos) AName.remove_prefix(slash + 1);
  if (AName.empty() || AName == "." || AName == "..") return {};
  for (char c : AName) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return {};
  }
  return std::string(AName);
}

void TkztHTTPMultipartFormDataDecoder::ExtractFiles(TStream& aStream, const std::string& aBoundary,
                                                    const std::string& aPath) {
  if (aBoundary.empty()) throw EkztMultipartError(400, "The multipart boundary is empty.");
  // RFC 2046 allows 70 characters; a little room for clients that exceed it.
  if (aBoundary.size() > 256) throw EkztMultipartError(400, "The multipart boundary is too long.");
  const std::string delimiter = "--" + aBoundary;
  const std::string partEnd = "\r\n" + delimiter;  // what ends a part's content
  const size_t block = static_cast<size_t>(std::max<int32_t>(ReadBlockSize, 4096));
  const size_t headerLimit = static_cast<size_t>(std::max<int32_t>(MaxHeaderSize, 256));

  aStream.SetPosition(0);
  std::string buf;  // unconsumed bytes from pos on
  size_t pos = 0;
  bool eof = false;
  // Drops what was consumed and appends the next block; false at the end.
  auto fill = [&]() -> bool {
    buf.erase(0, pos);
    pos = 0;
    if (eof) return false;
    const size_t old = buf.size();
    buf.resize(old + block);
    int64_t got = aStream.Read(buf.data() + old, static_cast<int64_t>(block));
    if (got < 0) got = 0;
    buf.resize(old + static_cast<size_t>(got));
    if (got == 0) eof = true;
    return got > 0;
  };
  auto find = [&](std::string_view ANeedle, size_t AFrom) -> size_t {
    if (AFrom >= buf.size() || buf.size() - AFrom < ANeedle.size()) return std::string::npos;
    const void* at =
        ::memmem(buf.data() + AFrom, buf.size() - AFrom, ANeedle.data(), ANeedle.size());
    return at ? static_cast<size_t>(static_cast<const char*>(at) - buf.data()) : std::string::npos;
  };

  enum TPartKind { pkSkip, pkFile, pkField };
  enum TState { stPreamble, stAfterDelimiter, stHeaders, stContent };
  TState state = stPreamble;
  TPartKind kind = pkSkip;
  TPartFile file;
  std::string fileName, filePath, fieldName, fieldValue;
  int32_t parts = 0;

  auto emit = [&](size_t AFrom, size_t ATo) {
    if (ATo <= AFrom) return;
    const size_t n = ATo - AFrom;
    if (kind == pkFile) {
      file.Write(buf.data() + AFrom, n);
    } else if (kind == pkField) {
      if (static_cast<int64_t>(fieldValue.size() + n) > MaxFieldSize)
        throw EkztMultipartError(413, "The multipart field \"" + fieldName + "\" is too large.");
      fieldValue.append(buf, AFrom, n);
    }
  };
  auto endOfInput = [] { throw EkztMultipartError(400, "The multipart body ends inside a part."); };

  for (;;) {
    switch (state) {
      case stPreamble: {
        size_t at = find(delimiter, pos);
        if (at != std::string::npos) {
          pos = at + delimiter.size();
          state = stAfterDelimiter;
          break;
        }
        if (buf.size() > delimiter.size()) pos = std::max(pos, buf.size() - delimiter.size() + 1);
        if (!fill()) return;  // no delimiter at all: nothing to decode
        break;
      }
      case stAfterDelimiter: {
        if (buf.size() - pos < 2) {
          if (!fill()) endOfInput();
          break;
        }
        if (buf.compare(pos, 2, "--") == 0) return;  // the closing delimiter
        // Transport padding may follow a delimiter before its line end.
        size_t eol = find("\r\n", pos);
        if (eol == std::string::npos) {
          if (buf.size() - pos > headerLimit)
            throw EkztMultipartError(400, "The multipart delimiter line is malformed.");
          if (!fill()) endOfInput();
          break;
        }
        if (++parts > MaxParts)
          throw EkztMultipartError(413, "The multipart body has too many parts.");
        pos = eol;  // the header search starts with this line end
        state = stHeaders;
        break;
      }
      case stHeaders: {
        // pos stands on the delimiter line's CR LF. The block ends with an
        // empty line; that CR LF is its first half when the part has no header.
        size_t at = find("\r\n\r\n", pos);
        if (at == std::string::npos) {
          if (buf.size() - pos > headerLimit)
            throw EkztMultipartError(413, "The multipart part header is too large.");
          if (!fill()) endOfInput();
          break;
        }
        const std::string header = buf.substr(pos + 2, at - pos);
        if (header.size() > headerLimit)
          throw EkztMultipartError(413, "The multipart part header is too large.");
        pos = at + 4;
        state = stContent;
        const std::string sentName = GetHeaderParameter(header, "filename");
        fieldName.clear();
        fieldValue.clear();
        if (!sentName.empty()) {
          fileName = SafeFileName(sentName);
          if (fileName.empty())
            throw EkztMultipartError(400, "The upload file name is not allowed: " + sentName);
          filePath = aPath;
          if (OnBeforeSaveFile) OnBeforeSaveFile(this, fileName, filePath);
          if (!filePath.empty() && filePath.back() != '/') filePath += '/';
          file.Create(filePath + fileName);
          kind = pkFile;
        } else {
          fieldName = GetHeaderParameter(header, "name");
          kind = fieldName.empty() ? pkSkip : pkField;
        }
        break;
      }
      case stContent: {
        size_t at = find(partEnd, pos);
        if (at == std::string::npos) {
          // Everything but a tail that may hold the start of the delimiter.
          if (buf.size() >= partEnd.size()) {
            const size_t safe = buf.size() - partEnd.size() + 1;
            if (safe > pos) {
              emit(pos, safe);
              pos = safe;
            }
          }
          if (!fill()) endOfInput();
          break;
        }
        emit(pos, at);
        // The byte after the delimiter is read next.
        pos = at + partEnd.size();
        if (kind == pkFile) {
          file.Finish();
          if (OnAfterSaveFile) OnAfterSaveFile(this, fileName, filePath);
        } else if (kind == pkField) {
          // The value keeps the line end that precedes the delimiter.
          fieldValue += "\r\n";
          if (OnReadInput) OnReadInput(this, fieldName, fieldValue);
        }
        kind = pkSkip;
        state = stAfterDelimiter;
        break;
      }
    }
  }
}

}  // namespace kzt
