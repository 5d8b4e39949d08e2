// The decoder of "multipart/form-data" bodies (uploads): file parts are
// written to files in a folder, other fields are handed to the application
// as a name and a value. The body is read from a stream in blocks, so a body
// of any size is decoded in memory bounded by the block size, the header
// limit and the field limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/SysUtils.h"

namespace kzt {

class TStream;
class TkztHTTPMultipartFormDataDecoder;

// A body the decoder refuses. Status is the HTTP answer that fits: 400 for a
// malformed body or a refused file name, 413 for a limit that was passed.
class EkztMultipartError : public Exception {
 public:
  EkztMultipartError(int AStatus, std::string AMessage)
      : Exception(std::move(AMessage)), Status(AStatus) {}
  const char* ClassName() const noexcept override { return "EkztMultipartError"; }
  int Status;
};

using TkztHTTPMultipartFormDataBeforeSaveFileEvent = std::function<void(
    TkztHTTPMultipartFormDataDecoder* Sender, std::string& aFileName, std::string& aFilePath)>;
using TkztHTTPMultipartFormDataAfterSaveFileEvent =
    std::function<void(TkztHTTPMultipartFormDataDecoder* Sender, const std::string& aFileName,
                       const std::string& aFilePath)>;
using TkztHTTPMultipartFormDataInputEvent = std::function<void(
    TkztHTTPMultipartFormDataDecoder* Sender, const std::string& aName, const std::string& aValue)>;

class TkztHTTPMultipartFormDataDecoder {
 public:
  TkztHTTPMultipartFormDataDecoder() = default;
  TkztHTTPMultipartFormDataDecoder(const TkztHTTPMultipartFormDataDecoder&) = delete;
  TkztHTTPMultipartFormDataDecoder& operator=(const TkztHTTPMultipartFormDataDecoder&) = delete;

  // Bytes read from the stream at a time (at least 4096 are used).
  int32_t ReadBlockSize = 100000;
  // Limits on what one body may hold; passing one raises EkztMultipartError 413.
  int64_t MaxFieldSize = 1024 * 1024;  // bytes of one non-file field's value
  int32_t MaxHeaderSize = 16 * 1024;   // bytes of one part's header block
  int32_t MaxParts = 1000;             // parts of one body

  TkztHTTPMultipartFormDataBeforeSaveFileEvent OnBeforeSaveFile;
  TkztHTTPMultipartFormDataAfterSaveFileEvent OnAfterSaveFile;
  TkztHTTPMultipartFormDataInputEvent OnReadInput;

  // Decodes the whole stream from position 0. A file part named "filename"
  // is saved as aPath (or the folder OnBeforeSaveFile gives) + its name,
  // replacing a file of that name; only the last path component of the name
  // the client sent is used, and a name that is empty, ".", ".." or holds
  // control characters is refused. A field's value keeps the CR LF that
  // precedes the next delimiter. A part with neither name is skipped. A body
  // without a delimiter yields nothing. Raises EkztMultipartError for an empty
  // boundary, a refused name or a passed limit; errors creating files and the
  // handlers' exceptions go to the caller. A file being written when an error
  // occurs is removed.
  void ExtractFiles(TStream& aStream, const std::string& aBoundary, const std::string& aPath);

  // The value of a parameter ("name", "filename") in a part's header block:
  // the "Content-Disposition" style "key=value" items split at ";" outside
  // double quotes, the value's quotes removed. Empty when none is found.
  static std::string GetHeaderParameter(std::string_view AHeaderBlock, std::string_view AName);
  // The last path component of a client's file name; empty when that is not
  // a name that may be created in a folder.
  static std::string SafeFileName(std::string_view AName);
};

}  // namespace kzt
