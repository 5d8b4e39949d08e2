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

// The unconsumed bytes of a body read from its stream a block at a time.
class TMultipartInput {
 public:
  TMultipartInput(TStream& AStream, size_t ABlock) : FStream(AStream), FBlock(ABlock) {}

  std::string Buf;  // unconsumed bytes from Pos on
  size_t Pos = 0;

  // Drops what was consumed and appends the next block; false at the end.
  bool Fill() {
    Buf.erase(0, Pos);
    Pos = 0;
    if (FEof) return false;
    const size_t old = Buf.size();
    Buf.resize(old + FBlock);
    int64_t got = FStream.Read(Buf.data() + old, static_cast<int64_t>(FBlock));
    if (got < 0) got = 0;
    Buf.resize(old + static_cast<size_t>(got));
    if (got == 0) FEof = true;
    return got > 0;
  }
  size_t Find(std::string_view ANeedle, size_t AFrom) const {
    if (AFrom >= Buf.size() || Buf.size() - AFrom < ANeedle.size()) return std::string::npos;
    const void* at =
        ::memmem(Buf.data() + AFrom, Buf.size() - AFrom, ANeedle.data(), ANeedle.size());
    return at ? static_cast<size_t>(static_cast<const char*>(at) - Buf.data()) : std::string::npos;
  }
  // Bytes not yet consumed.
  size_t Left() const { return Buf.size() - Pos; }

 private:
  TStream& FStream;
  const size_t FBlock;
  bool FEof = false;
};

// One decoding of a body: the delimiter's preamble, then for each part its
// delimiter line, header block and content, until the closing delimiter.
class TMultipartExtraction {
 public:
  TMultipartExtraction(TkztHTTPMultipartFormDataDecoder& ADecoder, TStream& AStream,
                       const std::string& ABoundary, const std::string& APath)
      : FDecoder(ADecoder),
        FPath(APath),
        FDelimiter("--" + ABoundary),
        FPartEnd("\r\n" + FDelimiter),
        FHeaderLimit(static_cast<size_t>(std::max<int32_t>(ADecoder.MaxHeaderSize, 256))),
        FIn(AStream, static_cast<size_t>(std::max<int32_t>(ADecoder.ReadBlockSize, 4096))) {}

  void Run() {
    for (bool more = true; more;) {
      switch (FState) {
        case stPreamble:
          more = SkipPreamble();
          break;
        case stAfterDelimiter:
          more = ReadDelimiterLine();
          break;
        case stHeaders:
          ReadPartHeader();
          break;
        case stContent:
          ReadContent();
          break;
      }
    }
  }

 private:
  enum TPartKind { pkSkip, pkFile, pkField };
  enum TState { stPreamble, stAfterDelimiter, stHeaders, stContent };

  [[noreturn]] static void EndOfInput() {
    throw EkztMultipartError(400, "The multipart body ends inside a part.");
  }
  // More input, or the body ended inside a part.
  void FillInsidePart() {
    if (!FIn.Fill()) EndOfInput();
  }

  // False when the body holds no delimiter at all: nothing to decode.
  bool SkipPreamble() {
    const size_t at = FIn.Find(FDelimiter, FIn.Pos);
    if (at != std::string::npos) {
      FIn.Pos = at + FDelimiter.size();
      FState = stAfterDelimiter;
      return true;
    }
    if (FIn.Buf.size() > FDelimiter.size())
      FIn.Pos = std::max(FIn.Pos, FIn.Buf.size() - FDelimiter.size() + 1);
    return FIn.Fill();
  }

  // False after the closing delimiter.
  bool ReadDelimiterLine() {
    if (FIn.Left() < 2) {
      FillInsidePart();
      return true;
    }
    if (FIn.Buf.compare(FIn.Pos, 2, "--") == 0) return false;
    // Transport padding may follow a delimiter before its line end.
    const size_t eol = FIn.Find("\r\n", FIn.Pos);
    if (eol == std::string::npos) {
      if (FIn.Left() > FHeaderLimit)
        throw EkztMultipartError(400, "The multipart delimiter line is malformed.");
      FillInsidePart();
      return true;
    }
    if (++FParts > FDecoder.MaxParts)
      throw EkztMultipartError(413, "The multipart body has too many parts.");
    FIn.Pos = eol;  // the header search starts with this line end
    FState = stHeaders;
    return true;
  }

  void ReadPartHeader() {
    // Pos stands on the delimiter line's CR LF. The block ends with an
    // empty line; that CR LF is its first half when the part has no header.
    const size_t at = FIn.Find("\r\n\r\n", FIn.Pos);
    if (at == std::string::npos) {
      if (FIn.Left() > FHeaderLimit)
        throw EkztMultipartError(413, "The multipart part header is too large.");
      FillInsidePart();
      return;
    }
    const std::string header = FIn.Buf.substr(FIn.Pos + 2, at - FIn.Pos);
    if (header.size() > FHeaderLimit)
      throw EkztMultipartError(413, "The multipart part header is too large.");
    FIn.Pos = at + 4;
    FState = stContent;
    BeginPart(header);
  }

  void BeginPart(const std::string& AHeader) {
    const std::string sentName =
        TkztHTTPMultipartFormDataDecoder::GetHeaderParameter(AHeader, "filename");
    FFieldName.clear();
    FFieldValue.clear();
    if (sentName.empty()) {
      FFieldName = TkztHTTPMultipartFormDataDecoder::GetHeaderParameter(AHeader, "name");
      FKind = FFieldName.empty() ? pkSkip : pkField;
      return;
    }
    FFileName = TkztHTTPMultipartFormDataDecoder::SafeFileName(sentName);
    if (FFileName.empty())
      throw EkztMultipartError(400, "The upload file name is not allowed: " + sentName);
    FFilePath = FPath;
    if (FDecoder.OnBeforeSaveFile) FDecoder.OnBeforeSaveFile(&FDecoder, FFileName, FFilePath);
    if (!FFilePath.empty() && FFilePath.back() != '/') FFilePath += '/';
    FFile.Create(FFilePath + FFileName);
    FKind = pkFile;
  }

  void ReadContent() {
    const size_t at = FIn.Find(FPartEnd, FIn.Pos);
    if (at == std::string::npos) {
      // Everything but a tail that may hold the start of the delimiter.
      if (FIn.Buf.size() >= FPartEnd.size()) {
        const size_t safe = FIn.Buf.size() - FPartEnd.size() + 1;
        if (safe > FIn.Pos) {
          Emit(FIn.Pos, safe);
          FIn.Pos = safe;
        }
      }
      FillInsidePart();
      return;
    }
    Emit(FIn.Pos, at);
    // The byte after the delimiter is read next.
    FIn.Pos = at + FPartEnd.size();
    EndPart();
    FState = stAfterDelimiter;
  }

  // Content bytes [AFrom, ATo) of the input go to the part.
  void Emit(size_t AFrom, size_t ATo) {
    if (ATo <= AFrom) return;
    const size_t n = ATo - AFrom;
    if (FKind == pkFile) {
      FFile.Write(FIn.Buf.data() + AFrom, n);
    } else if (FKind == pkField) {
      if (static_cast<int64_t>(FFieldValue.size() + n) > FDecoder.MaxFieldSize)
        throw EkztMultipartError(413, "The multipart field \"" + FFieldName + "\" is too large.");
      FFieldValue.append(FIn.Buf, AFrom, n);
    }
  }

  void EndPart() {
    if (FKind == pkFile) {
      FFile.Finish();
      if (FDecoder.OnAfterSaveFile) FDecoder.OnAfterSaveFile(&FDecoder, FFileName, FFilePath);
    } else if (FKind == pkField) {
      // The value keeps the line end that precedes the delimiter.
      FFieldValue += "\r\n";
      if (FDecoder.OnReadInput) FDecoder.OnReadInput(&FDecoder, FFieldName, FFieldValue);
    }
    FKind = pkSkip;
  }

  TkztHTTPMultipartFormDataDecoder& FDecoder;
  const std::string& FPath;
  const std::string FDelimiter;
  const std::string FPartEnd;  // what ends a part's content
  const size_t FHeaderLimit;
  TMultipartInput FIn;
  TState FState = stPreamble;
  TPartKind FKind = pkSkip;
  TPartFile FFile;
  std::string FFileName, FFilePath, FFieldName, FFieldValue;
  int32_t FParts = 0;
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
  aStream.SetPosition(0);
  TMultipartExtraction(*this, aStream, aBoundary, aPath).Run();
}

}  // namespace kzt
