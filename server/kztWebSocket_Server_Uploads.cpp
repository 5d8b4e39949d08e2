// Where a request's body goes: a posted message's body read into memory
// within its bounds, and a multipart upload's body into an upload file as it
// arrives (a thread per connection, the event engine, HTTP/2), decoded into
// the upload folder with the upload events.
#include "server/kztWebSocket_Server_Uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Helpers.h"
#include "io/kztIndy_IOHandler_IO.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdTCPConnection.h"
#include "server/kztHTTP_MultipartFormData.h"

namespace kzt {

namespace {

// The temporary file an upload's body is stored in: created new (O_EXCL), so
// two uploads never share one, and removed when the stream goes unless Keep.
class TkztUploadTempFile : public TStream {
 public:
  explicit TkztUploadTempFile(const std::string& ADirectory) {
    const std::string stamp = FormatDateTime("yyyymmddhhnnsszzz", Now());
    for (int attempt = 0; attempt < 1000; ++attempt) {
      std::string name =
          ADirectory + stamp + (attempt ? "_" + std::to_string(attempt) : "") + ".kzt_ps";
      FHandle = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (FHandle >= 0) {
        FileName = name;
        return;
      }
      if (errno != EEXIST) break;
    }
    throw EFCreateError("Cannot create the upload file in \"" + ADirectory + "\". " +
                        std::strerror(errno));
  }
  ~TkztUploadTempFile() override {
    ::close(FHandle);
    if (!Keep) Unlink();
  }

  // Removes the file's name now; the open stream still reads it. Used once a
  // request is done with it, so a client that has its answer never sees the
  // temporary file in the folder.
  void Unlink() {
    if (!FileName.empty()) ::unlink(FileName.c_str());
    FileName.clear();
  }

  int64_t Read(void* ABuffer, int64_t ACount) override {
    ssize_t n;
    do n = ::read(FHandle, ABuffer, static_cast<size_t>(std::max<int64_t>(ACount, 0)));
    while (n < 0 && errno == EINTR);
    if (n < 0)
      throw EReadError(std::string("Cannot read the upload file. ") + std::strerror(errno));
    return n;
  }
  int64_t Write(const void* ABuffer, int64_t ACount) override {
    if (Overflow || (MaxSize > 0 && FWritten + ACount > MaxSize)) {
      // Past the maximum the body is dropped; the request is answered 413.
      if (!Overflow) Refuse();
      return ACount;
    }
    FWritten += ACount;
    const char* p = static_cast<const char*>(ABuffer);
    int64_t left = ACount;
    while (left > 0) {
      ssize_t n = ::write(FHandle, p, static_cast<size_t>(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw EWriteError(std::string("Cannot write the upload file. ") + std::strerror(errno));
      }
      p += n;
      left -= n;
    }
    return ACount;
  }
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
    int whence = AOrigin == soBeginning ? SEEK_SET : AOrigin == soCurrent ? SEEK_CUR : SEEK_END;
    return ::lseek(FHandle, AOffset, whence);
  }
  void SetSize(int64_t ASize) override {
    if (::ftruncate(FHandle, ASize) != 0)
      throw EWriteError(std::string("Cannot size the upload file. ") + std::strerror(errno));
  }

  // The body is refused (past MaxSize): what was stored goes at once, and
  // what still comes is dropped.
  void Refuse() {
    Overflow = true;
    Unlink();
    if (::ftruncate(FHandle, 0) != 0) {
      // Unnamed already: its blocks go when it is closed.
    }
  }

  std::string FileName;
  bool Keep = false;  // the raw body stays (uploads without RemoveBoundaries)
  // Bytes taken at most (0: no limit); Overflow once more came.
  int64_t MaxSize = 0;
  bool Overflow = false;

 private:
  int FHandle = -1;
  int64_t FWritten = 0;
};

}  // namespace

TkztWSServer_Uploads::TkztWSServer_Uploads(TkztWSHTTPServer* AServer) : FServer(AServer) {}

bool TkztWSServer_Uploads::IsUploadFile(TStream* AStream) {
  return dynamic_cast<TkztUploadTempFile*>(AStream) != nullptr;
}

bool TkztWSServer_Uploads::ReadRequestBody(TkztWSConnectionServer& AConnection, TStream* ABody,
                                           std::string& AText) {
  AText.clear();
  if (ABody) {
    ABody->SetPosition(0);
    const int64_t size = ABody->GetSize();
    if (size > MaxHTTPMessageSize) {
      AConnection.WriteHTTPStatus(413, "Payload Too Large", nullptr);
      return false;
    }
    AText.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
    ABody->ReadBuffer(AText.data(), static_cast<int64_t>(AText.size()));
    return true;
  }
  const int64_t length = kztGetContentLength(AConnection.RequestLines);
  if (length <= 0) return true;
  if (!AConnection.HasTCPConnection()) return false;
  TIdIOHandler& io = *AConnection.GetTCPConnection()->IOHandler;
  if (length > MaxHTTPMessageSize) {
    // The connection closes after the answer: what is still coming of the
    // body is dropped first, so the peer reads the answer and not a reset.
    AConnection.WriteHTTPStatus(413, "Payload Too Large", nullptr);
    io.DrainBeforeClose(HTTPMessageTimeOut, static_cast<size_t>(length));
    return false;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(HTTPMessageTimeOut);
  while (io.InputBuffer.Size() < static_cast<size_t>(length)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || !io.Connected()) {
      if (io.Connected()) AConnection.WriteHTTPStatus(408, "Request Timeout", nullptr);
      return false;
    }
    io.CheckForDataOnSource(static_cast<int>(std::min<int64_t>(left, 1000)));
  }
  AText = io.InputBuffer.ExtractToString(static_cast<size_t>(length));
  return true;
}

// ---- Uploads ----

namespace {

// The upload file a body goes to, or nothing (the default memory stream):
// only for multipart bodies of at least MinSize bytes when files are asked for.
std::unique_ptr<TkztUploadTempFile> NewUploadFile(const TkztHTTPUploadFilesServer& AUpload,
                                                  const std::string& AContentLength,
                                                  const std::string& AContentType,
                                                  bool& VTooLarge) {
  VTooLarge = false;
  if (AUpload.StreamType != pstFileStream) return nullptr;
  int64_t length = 0;
  try {
    length = std::stoll(AContentLength);
  } catch (const std::exception&) {
    length = 0;
  }
  if (AUpload.MinSize > 0 && length < AUpload.MinSize) return nullptr;
  if (AContentType.find("multipart/form-data") == std::string::npos) return nullptr;
  VTooLarge = AUpload.MaxSize > 0 && length > AUpload.MaxSize;
  return std::make_unique<TkztUploadTempFile>(AUpload.SaveDirectory);
}

}  // namespace

void TkztWSServer_Uploads::HandleCreatePostStream(TIdContext*, TIdHeaderList& AHeaders,
                                                  std::unique_ptr<TStream>& VPostStream) {
  bool tooLarge = false;
  std::unique_ptr<TkztUploadTempFile> file =
      NewUploadFile(GetHTTPUploadFiles(), AHeaders.Values("Content-Length"),
                    AHeaders.Values("Content-Type"), tooLarge);
  if (tooLarge) throw EIdHTTPServerError(413, "The upload is larger than the server takes.");
  if (file) VPostStream = std::move(file);
}

int TkztWSServer_Uploads::DecodeUploadFile(TStream& AFile, const std::string& AContentType,
                                           const TkztWSConnectionRef& AConnection) {
  TkztHTTPMultipartFormDataDecoder decoder;
  decoder.OnBeforeSaveFile = [this](TkztHTTPMultipartFormDataDecoder*, std::string& n,
                                    std::string& p) {
    if (OnHTTPUploadBeforeSaveFile) OnHTTPUploadBeforeSaveFile(FServer, n, p);
  };
  decoder.OnAfterSaveFile = [this](TkztHTTPMultipartFormDataDecoder*, const std::string& n,
                                   const std::string& p) {
    if (OnHTTPUploadAfterSaveFile) OnHTTPUploadAfterSaveFile(FServer, n, p);
  };
  decoder.OnReadInput = [this](TkztHTTPMultipartFormDataDecoder*, const std::string& n,
                               const std::string& v) {
    if (OnHTTPUploadReadInput) OnHTTPUploadReadInput(FServer, n, v);
  };
  try {
    decoder.ExtractFiles(AFile, kztGetMultipartBoundary(AContentType),
                         GetHTTPUploadFiles().SaveDirectory);
  } catch (const EkztMultipartError& e) {
    return e.Status;
  } catch (const std::exception& e) {
    // A file that could not be written, or a handler's failure: the
    // application hears of it, and the peer still gets its 500 answer (the
    // connection closes after it) instead of being dropped unanswered.
    if (OnError && AConnection && !IsDestroying()) {
      AConnection->MsgError = e.what();
      try {
        DispatchError(AConnection, e.what());
      } catch (...) {
      }
    }
    return 500;
  }
  return 0;
}

void TkztWSServer_Uploads::HandleDoneWithPostStream(TIdContext* AContext,
                                                    TIdHTTPRequestInfo& ARequestInfo,
                                                    TIdHTTPResponseInfo& AResponseInfo) {
  auto* file = dynamic_cast<TkztUploadTempFile*>(ARequestInfo.PostStream.get());
  if (!file) return;
  const TkztHTTPUploadFilesServer& upload = GetHTTPUploadFiles();
  if (upload.StreamType == pstFileStream && !upload.RemoveBoundaries) {
    file->Keep = true;
    ARequestInfo.PostStream.reset();
    return;
  }
  TkztWSConnectionServerRef connection = ConnectionOf(AContext);
  if (const int status = DecodeUploadFile(*file, ARequestInfo.ContentType, connection)) {
    AResponseInfo.ResponseNo = status;
    AResponseInfo.ResponseText.clear();
    AResponseInfo.ContentText.clear();
    AResponseInfo.ContentStream.reset();
    AResponseInfo.ContentType.clear();
    AResponseInfo.CloseConnection = true;
  }
  // The temporary file goes in every case.
  ARequestInfo.PostStream.reset();
}

bool TkztWSServer_Uploads::CollectsUploadOnEngine(const std::vector<std::string>& ALines) {
  const TkztHTTPUploadFilesServer& upload = GetHTTPUploadFiles();
  if (upload.StreamType != pstFileStream) return false;
  // Requests that other rows of the dispatcher answer read their bodies
  // from the input buffer.
  if (!kztIsHTTP1Request(ALines) || kztIsXHRRequest(ALines) || kztIsProtocolRequest(ALines))
    return false;
  const std::optional<std::string_view> type = kztGetHeaderValue(ALines, "Content-Type");
  if (!type || type->find("multipart/form-data") == std::string_view::npos) return false;
  int64_t length = 0;
  try {
    length = kztGetContentLength(ALines);
  } catch (const EConvertError&) {
    return false;
  }
  if (length <= 0 || (upload.MinSize > 0 && length < upload.MinSize)) return false;
  // The OAuth 2.0 endpoints read a small body after the head themselves.
  const TkztWSAuthenticationServer_OAuth& oauth = GetAuthentication().GetOAuth();
  if (GetSSL() && GetAuthentication().Enabled && (oauth.OAuth2 || oauth.OAuth2Provider) &&
      length <= MaxHTTPMessageSize)
    return false;
  return true;
}

bool TkztWSServer_Uploads::BeginEngineUpload(TIdContext* AContext,
                                             TkztWSConnectionServer& AConnection,
                                             const TkztRequestHead& AHead) {
  // One whose body is whole (buffered, or collected already) is served now.
  if (AConnection.EngineUpload || !CollectsUploadOnEngine(AConnection.RequestLines)) return false;
  TIdIOHandler& io = *AContext->Connection()->IOHandler;
  const int64_t length = kztGetContentLength(AConnection.RequestLines);
  if (static_cast<int64_t>(io.InputBuffer.Size() - AHead.Size) >= length) return false;
  std::unique_ptr<TStream> body;
  try {
    HandleCreatePostStream(AContext, AConnection.GetHeadersRequest(), body);
  } catch (const EIdHTTPServerError&) {
    return false;  // refused (past MaxSize): answered by the request's road, before any body
  }
  if (!body) return false;
  auto upload = std::make_unique<TkztWSConnectionServer::TEngineUpload>();
  upload->Body = std::move(body);
  upload->Head = io.InputBuffer.ExtractToString(AHead.Size);
  upload->Left = length;
  AConnection.EngineUpload = std::move(upload);
  // Clients that wait for leave to send a large body (curl).
  const std::optional<std::string_view> expect =
      kztGetHeaderValue(AConnection.RequestLines, "Expect");
  if (expect && SameText(std::string(*expect), "100-continue"))
    io.Write(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
  FeedEngineUpload(io, AConnection);  // what came with the head; the rest comes later
  return true;
}

bool TkztWSServer_Uploads::FeedEngineUpload(TIdIOHandler& AIO,
                                            TkztWSConnectionServer& AConnection) {
  TkztWSConnectionServer::TEngineUpload& upload = *AConnection.EngineUpload;
  constexpr size_t kBlock = 256 * 1024;
  while (upload.Left > 0 && !AIO.InputBuffer.Empty()) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(
        upload.Left, static_cast<int64_t>(std::min(AIO.InputBuffer.Size(), kBlock))));
    const std::string block = AIO.InputBuffer.ExtractToString(take);
    upload.Body->WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
    upload.Left -= static_cast<int64_t>(take);
  }
  auto* engine = dynamic_cast<TkztIndy_IOHandler_IO*>(&AIO);
  if (upload.Left > 0) {
    // A body that stops coming for the HTTP server's read time-out is given up.
    if (engine) engine->SetDeadline(itkIdle, std::max(GetIndyServer()->ReadTimeOut, 0));
    return false;
  }
  if (engine) engine->CancelDeadline(itkIdle);
  // Whole: the head goes back in front of what followed the body.
  const std::string rest = AIO.InputBuffer.ExtractToString(AIO.InputBuffer.Size());
  AIO.InputBuffer.Write(reinterpret_cast<const uint8_t*>(upload.Head.data()), upload.Head.size());
  if (!rest.empty())
    AIO.InputBuffer.Write(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  std::string().swap(upload.Head);
  upload.Ready = true;
  return true;
}

std::unique_ptr<TStream> TkztWSServer_Uploads::TakeEngineUpload(TIdContext* AContext) {
  TkztWSConnectionServerRef connection = ConnectionOf(AContext);
  if (!connection || !connection->EngineUpload || !connection->EngineUpload->Ready) return nullptr;
  std::unique_ptr<TStream> body = std::move(connection->EngineUpload->Body);
  connection->EngineUpload.reset();
  return body;
}

void TkztWSServer_Uploads::OnHTTP2CreatePostStreamEvent(TkztWSConnectionServer& AConnection,
                                                        const TStrings& AHeaders,
                                                        TStream*& VStream) {
  // The stream whose HEADERS these are: the highest the peer opened (a stream
  // announced earlier by PRIORITY and opened later is told by its headers).
  TkztHTTP2_Frame& reader = AConnection.HTTP2FrameRead();
  int32_t stream = reader.GetLastStreamIdentifierRecv();
  const TkztHTTP2_StreamResponse* open = reader.Streams().GetStream(stream);
  if (!open || !open->Frame_Headers || &open->Frame_Headers->Headers != &AHeaders) return;
  // Files of streams the peer reset before their end go now: a connection
  // holds upload files only for streams still open.
  std::erase_if(AConnection.HTTP2PostStreams,
                [&reader](const TkztWSConnectionServer::THTTP2PostStream& p) {
                  const TkztHTTP2_StreamResponse* s = reader.Streams().GetStream(p.Stream);
                  return !s || s->Post_Stream != p.File.get();
                });
  bool tooLarge = false;
  std::unique_ptr<TkztUploadTempFile> file =
      NewUploadFile(GetHTTPUploadFiles(), AHeaders.Values("content-length"),
                    AHeaders.Values("content-type"), tooLarge);
  if (!file) return;
  file->MaxSize = GetHTTPUploadFiles().MaxSize;
  if (tooLarge) file->Refuse();
  VStream = file.get();
  AConnection.HTTP2PostStreams.push_back({stream, std::move(file)});
}

void TkztWSServer_Uploads::OnHTTP2DonePostStreamEvent(TkztWSConnectionServer& AConnection,
                                                      const TStrings&, TStream* AStream) {
  // The request has been served (its upload decoded or kept there): the
  // stream goes, and its file unless kept.
  std::erase_if(AConnection.HTTP2PostStreams,
                [AStream](const TkztWSConnectionServer::THTTP2PostStream& p) {
                  return p.File.get() == AStream;
                });
}

int TkztWSServer_Uploads::ReceiveHTTP2Upload(TkztWSConnectionServer& AConnection, TStream& AStream,
                                             const TIdHTTPRequestInfo& ARequestInfo) {
  auto* file = dynamic_cast<TkztUploadTempFile*>(&AStream);
  if (!file) return 0;
  if (file->Overflow) {
    file->Unlink();
    return 413;
  }
  const TkztHTTPUploadFilesServer& upload = GetHTTPUploadFiles();
  if (!upload.RemoveBoundaries) {
    file->Keep = true;
    return 0;
  }
  file->SetPosition(0);
  const int status =
      DecodeUploadFile(*file, ARequestInfo.ContentType, ConnectionOf(AConnection.Context));
  file->Unlink();
  return status;
}

}  // namespace kzt
