// Where a request's body goes on the HTTP side of the server: a posted
// message's body read into memory within its bounds, and a multipart upload's
// body into an upload file as it arrives, on a thread per connection, on the
// event engine and over HTTP/2, decoded with the upload events. The HTTP
// answers and the execute loop build on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/kztWebSocket_Server_Indy_Base.h"

namespace kzt {

class TkztWSHTTPServer;
// The multipart decoder's events, with the server as Sender.
using TkztHTTPUploadBeforeSaveFileEvent =
    std::function<void(TkztWSHTTPServer* Sender, std::string& aFileName, std::string& aFilePath)>;
using TkztHTTPUploadAfterSaveFileEvent = std::function<void(
    TkztWSHTTPServer* Sender, const std::string& aFileName, const std::string& aFilePath)>;
using TkztHTTPUploadReadInputEvent = std::function<void(
    TkztWSHTTPServer* Sender, const std::string& aName, const std::string& aValue)>;

// Request bodies and uploads, a layer of the HTTP server (TkztWSHTTPServer).
class TkztWSServer_Uploads : public TkztWSServer_Indy_Base {
 public:
  // The body of a message posted over HTTP or of a subprotocol request: its
  // largest size (413 above it) and the milliseconds it may take to arrive.
  int64_t MaxHTTPMessageSize = 1024 * 1024;
  int32_t HTTPMessageTimeOut = 10000;
  TkztHTTPUploadBeforeSaveFileEvent OnHTTPUploadBeforeSaveFile;
  TkztHTTPUploadAfterSaveFileEvent OnHTTPUploadAfterSaveFile;
  TkztHTTPUploadReadInputEvent OnHTTPUploadReadInput;

  // Upload streams: a temporary file for a multipart body when
  // HTTPUploadFiles asks for files, decoded into SaveDirectory after the
  // request (see TkztHTTPUploadFilesServer).
  virtual void HandleCreatePostStream(TIdContext* AContext, TIdHeaderList& AHeaders,
                                      std::unique_ptr<TStream>& VPostStream);
  virtual void HandleDoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                        TIdHTTPResponseInfo& AResponseInfo);
  // The same over HTTP/2, from the header list ("content-length",
  // "content-type"); the connection owns the stream. A body past
  // HTTPUploadFiles.MaxSize is dropped and answered 413.
  virtual void OnHTTP2CreatePostStreamEvent(TkztWSConnectionServer& AConnection,
                                            const TStrings& AHeaders, TStream*& VStream);
  virtual void OnHTTP2DonePostStreamEvent(TkztWSConnectionServer& AConnection,
                                          const TStrings& AHeaders, TStream* AStream);
  // A multipart body kept in an upload file, decoded into SaveDirectory with
  // the upload events; 0 when done, else the status to answer.
  int DecodeUploadFile(TStream& AFile, const std::string& AContentType,
                       const TkztWSConnectionRef& AConnection);
  // An HTTP/2 request's upload file before the request is served: decoded,
  // or kept without RemoveBoundaries; 0, or the status to answer.
  int ReceiveHTTP2Upload(TkztWSConnectionServer& AConnection, TStream& AStream,
                         const TIdHTTPRequestInfo& ARequestInfo);
  // The event engine's road for a large upload (see
  // TkztWSConnectionServer::EngineUpload). CollectsUploadOnEngine: the
  // request of this head is served before its body is buffered, the body
  // going to an upload file as it comes. BeginEngineUpload: the request's
  // upload file is made and takes what is buffered; true when the rest is
  // awaited. FeedEngineUpload: bytes that came go to the file; true once the
  // body is whole (the request is then served).
  bool CollectsUploadOnEngine(const std::vector<std::string>& ALines);
  bool BeginEngineUpload(TIdContext* AContext, TkztWSConnectionServer& AConnection,
                         const TkztRequestHead& AHead);
  bool FeedEngineUpload(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection);
  // The engine upload whose body is whole, for the request that takes it.
  std::unique_ptr<TStream> TakeEngineUpload(TIdContext* AContext);

 protected:
  // AServer: the server the upload events name as their Sender.
  explicit TkztWSServer_Uploads(TkztWSHTTPServer* AServer);

  // True when the stream is an upload file, whose body is not read into
  // memory.
  static bool IsUploadFile(TStream* AStream);

  // The body of a request whose head was consumed: ContentLength bytes from
  // the input (or ABody's content when given). False when it was too large
  // (answered 413) or did not arrive in time (nothing answered).
  virtual bool ReadRequestBody(TkztWSConnectionServer& AConnection, TStream* ABody,
                               std::string& AText);

 private:
  TkztWSHTTPServer* const FServer;
};

}  // namespace kzt
