// What the server answers over HTTP besides the upgrade: the built-in
// browser files, the Flash policy, the Server-Sent-Events opening, messages
// posted over HTTP, subprotocol requests, the document root, the
// application's command handlers, and the HTTP/2 road.
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "client/kztHTTP_Client.h"
#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Classes_HTTP2.h"
#include "core/kztWebSocket_Classes_Indy_Guards.h"
#include "core/kztWebSocket_Helpers.h"
#include "io/kztIndy_IOHandler_IO.h"
#include "platform/Classes.h"
#include "platform/Masks.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHTTP.h"
#include "platform/net/IdMIME.h"
#include "platform/net/IdTCPConnection.h"
#include "server/kztHTTP_MultipartFormData.h"
#include "server/kztWebSocket_HTTPResponse.h"
#include "server/kztWebSocket_Server_HTTP.h"
#include "server/kztWebSocket_Server_ServedFiles.h"

namespace kzt {

namespace {

std::string RemoveAll(std::string AText, std::string_view APart) {
  for (size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at))
    AText.erase(at, APart.size());
  return AText;
}

// Header names a forwarded request never carries over: the request object
// sets them itself, or they concern only the hop to this server.
bool IsOwnRequestHeader(std::string_view AName) {
  static const char* const kNames[] = {
      // The request and response objects' own properties.
      "Cache-control", "Connection", "Content-Version", "Content-Disposition", "Content-Encoding",
      "Content-Language", "Content-Type", "Content-Length", "Content-Range", "Date",
      "Last-Modified", "Expires", "ETag", "Pragma", "Transfer-Encoding", "Location", "Server",
      "Proxy-Connection", "WWW-Authenticate", "Proxy-Authenticate", "Accept-Patch", "Accept-Ranges",
      // The target's own host name, and the wait for "100 Continue" on this hop.
      "Host", "Expect"};
  for (const char* n : kNames)
    if (IdSameText(AName, n)) return true;
  return false;
}

// Header names of a forwarded answer that the response writer makes itself
// or takes from the response's properties.
bool IsOwnResponseHeader(std::string_view AName) {
  static const char* const kNames[] = {"Connection",   "Content-Length", "Transfer-Encoding",
                                       "Content-Type", "Location",       "Server",
                                       "Date",         "Keep-Alive",     "Proxy-Connection"};
  for (const char* n : kNames)
    if (IdSameText(AName, n)) return true;
  return false;
}

// A text area of the calling thread, lent for one answer: a path or a line
// built per request reuses its room instead of taking new memory each time.
// A nested borrower finds the area empty and takes its own; the room goes
// back home when the loan ends.
class TLentText {
 public:
  explicit TLentText(std::string& AHome) : FHome(AHome), Text(std::move(AHome)) { Text.clear(); }
  ~TLentText() { FHome = std::move(Text); }
  TLentText(const TLentText&) = delete;
  TLentText& operator=(const TLentText&) = delete;

 private:
  std::string& FHome;

 public:
  std::string Text;
};

thread_local std::string tRequestLine;
thread_local std::string tDocumentPath;

// The resolved form of a path, empty when it does not exist.
std::string RealPath(const std::string& APath) {
  char buf[PATH_MAX];
  return ::realpath(APath.c_str(), buf) ? std::string(buf) : std::string();
}

enum TOpenBeneath { obServed, obNone, obRefused, obResolve };

// Opens the root joined with the document (which holds no ".." segment)
// with openat2, no component of the whole path being a symbolic link: the
// file is then the one the resolving road would serve (it lies where its
// name says, inside the root), at one system call instead of one per
// component and link. obResolve leaves it to that road (a link on the way,
// a kernel without openat2). A file opened this way is kept open in AFiles
// for the next answer that asks for it unchanged.
TOpenBeneath OpenBeneathRoot(TkztServedFiles& AFiles, std::string_view ARoot,
                             const std::string& ADocument, TIdHTTPResponseInfo& AResponseInfo,
                             const std::string& AJoined, const std::string& ACharset) {
#ifdef SYS_openat2
  if (ADocument.find_first_not_of('/') == std::string::npos) return obNone;  // the root itself
  (void)ARoot;
  std::string keptType;
  if (std::unique_ptr<TStream> kept = AFiles.Find(AJoined, keptType, HTTP2ReadBatch())) {
    AResponseInfo.ResponseNo = 200;
    AResponseInfo.CharSet = ACharset;
    AResponseInfo.ContentType = std::move(keptType);
    AResponseInfo.ContentStream = std::move(kept);
    return obServed;
  }
  open_how how{};
  // Never waits on a pipe; a regular file reads as without the flag.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int handle =
      static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, AJoined.c_str(), &how, sizeof how));
  const int error = errno;
  if (handle < 0) {
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) return obNone;
    if (error == EACCES) return obRefused;
    return obResolve;
  }
  struct stat st {};
  if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(handle);
    return obNone;
  }
  AResponseInfo.ResponseNo = 200;
  AResponseInfo.CharSet = ACharset;
  AResponseInfo.ContentType = GetMIMETypeFromFile(AJoined);
  AResponseInfo.ContentStream = AFiles.Keep(AJoined, handle, st, AResponseInfo.ContentType);
  return obServed;
#else
  (void)AFiles, (void)ARoot, (void)ADocument, (void)AResponseInfo, (void)AJoined, (void)ACharset;
  return obResolve;
#endif
}

}  // namespace

// ---- Built-in files and fallbacks ----

TkztWSServer_HTTP::TkztWSServer_HTTP(TkztWSHTTPServer* AServer)
    : TkztWSServer_Uploads(AServer), FServedFiles(std::make_unique<TkztServedFiles>()) {}

TkztWSServer_HTTP::~TkztWSServer_HTTP() = default;

bool TkztWSServer_HTTP::HandleBuiltInFiles(TkztWSConnectionServer& AConnection,
                                           const std::string& AGETLine, int32_t AStreamID,
                                           bool AAnswer404) {
  const TkztBuiltInFileRequest request = kztMatchBuiltInFile(
      AGETLine, GetFallBack().GetFlash().Enabled, GetFallBack().GetServerSentEvents().Enabled);
  if (request.Kind == bfNone) return false;
  TwsTransport undefined = trpUndefined;
  AConnection.Transport.compare_exchange_strong(undefined, trpHTTP);
  switch (request.Kind) {
    case bfScript:
      if (!GetOptions().JavascriptFiles) return false;
      break;
    case bfPage:
    case bfStyle:
      if (!GetOptions().HTMLFiles) return false;
      break;
    case bfFlashMovie: {
      // The Flash bridge movie is not part of this build: nothing is written
      // over HTTP/1.1 (the connection ends); an HTTP/2 stream must still end.
      auto movie = std::make_unique<TMemoryStream>();
      if (kztGetResourceStream("KZT_WEBSOCKETMAIN_SWF", *movie))
        AConnection.WriteHTTPResponseStream(std::move(movie), request.ContentType, AStreamID,
                                            nullptr);
      else if (AConnection.Transport.load() == trpHTTP2)
        AConnection.DoHTTP2WriteStatus(404, "Not Found", AStreamID);
      return true;
    }
    default:  // the favicon: never served
      return AAnswer404;
  }
  return ServeBuiltInFile(AConnection, request.FileNames, request.ContentType, AStreamID,
                          AAnswer404);
}

bool TkztWSServer_HTTP::ServeBuiltInFile(TkztWSConnectionServer& AConnection,
                                         const std::string& AFileNames,
                                         const std::string& AContentType, int32_t AStreamID,
                                         bool AAnswer404) {
  std::string content = TkztWSHTTPResponse::GetResponseMessage(AFileNames);
  if (content.empty()) {
    if (!AAnswer404) return false;
    AConnection.WriteHTTPStatus(404, "Not Found", nullptr);
    return true;
  }
  std::string host = AConnection.GetLocalIP();
  if (AConnection.GetIPVersion() == ipV6) host = "[" + host + "]";
  content = kztReplaceBuiltInPlaceholders(content, host, std::to_string(AConnection.GetLocalPort()),
                                          AConnection.ServerSSL ? "s" : "");
  AConnection.WriteHTTPResponseText(content, AContentType, AStreamID, nullptr);
  return true;
}

bool TkztWSServer_HTTP::WriteFlashPolicy(TkztWSConnectionServer& AConnection) {
  if (!AConnection.HasTCPConnection()) return false;
  const TkztWSFallBack_Flash& flash = GetFallBack().GetFlash();
  std::string policy = "<cross-domain-policy><allow-access-from domain=\"" + flash.Domain +
                       "\" to-ports=\"" + flash.Ports + "\" /></cross-domain-policy>";
  policy += '\0';
  AConnection.GetTCPConnection()->IOHandler->WriteLn(policy);
  // The idle time the connection is allowed from now on counts from here.
  AConnection.HeadStarted = static_cast<int64_t>(kztGetTicks());
  return true;
}

bool TkztWSServer_HTTP::OpenEventStream(TkztWSConnectionServer& AConnection) {
  AConnection.Transport.store(trpSSE);
  AConnection.SelectProtocolByURL();
  // The browser script takes the first message as the connection's
  // identifier: it goes out before the application can write anything, but
  // only once the connection can be found by it, since the peer may post a
  // message the moment it reads it. Such messages wait until the
  // application has heard of the connection.
  AConnection.WriteSSE({}, "retry: " + std::to_string(GetFallBack().GetServerSentEvents().Retry));
  AConnection.HoldPosts();
  const TkztWSConnectionRef self = AConnection.shared_from_this();
  CacheConnection(self);
  {
    // Other threads' writes (broadcasts to enabled connections) wait for
    // this lock: nothing goes out before the identifier.
    indy::TGeneralLock lock(AConnection);
    AConnection.SetEnabled(true);
    const std::string id = AConnection.GetGuid();
    AConnection.WriteSSE(id);
    AConnection.WriteSSE(id);
  }
  try {
    DispatchConnect(self);
  } catch (...) {
    AConnection.DeliverHeldPosts();  // no post waits for good
    throw;
  }
  AConnection.DeliverHeldPosts();
  return true;
}

bool TkztWSServer_HTTP::HandleXHRRequest(TkztWSConnectionServer& AConnection, TStream* ABody,
                                         int32_t AStreamID) {
  const std::string id = RemoveAll(kztGetPOSTPath(AConnection.RequestLines), "/kzt/xhr/");
  if (id.empty()) return false;
  TkztWSConnectionServerRef target = GetConnectionByGuid(id);
  if (!target) return false;
  std::string text;
  if (!ReadRequestBody(AConnection, ABody, text)) return true;
  bool full = false;
  if (!target->HoldPost(text, full)) target->DoMessage(text);
  if (full) {
    // Too many wait for the connection's connect event: the peer may retry.
    if (AConnection.Transport.load() == trpHTTP2)
      AConnection.DoHTTP2WriteStatus(503, "Service Unavailable", AStreamID);
    else
      AConnection.WriteHTTPStatus(503, "Service Unavailable", nullptr);
    return true;
  }
  AConnection.WriteHTTPResponseText("", "text/html", AStreamID, nullptr);
  return true;
}

bool TkztWSServer_HTTP::HandleProtocolRequest(TkztWSConnectionServer& AConnection, TStream* ABody,
                                              int32_t AStreamID) {
  const std::string path = RemoveAll(kztGetPOSTPath(AConnection.RequestLines), "/kzt/protocol/");
  const size_t slash = path.find('/');
  const std::string name = path.substr(0, slash);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  if (name.empty()) return false;
  std::vector<TkztWSProtocol*> objects = MatchingProtocols(name);
  if (objects.empty()) return false;
  // Read once: every object that answers to the name gets the same body.
  std::string body;
  if (!ReadRequestBody(AConnection, ABody, body)) return true;
  std::string answer;
  for (TkztWSProtocol* object : objects) answer += object->DoHTTPRequest(&AConnection, rest, body);
  AConnection.WriteHTTPResponseText(answer, "text/html", AStreamID, nullptr);
  return true;
}

// ---- HTTP serving ----

void TkztWSServer_HTTP::HandleCommandGet(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                         TIdHTTPResponseInfo& AResponseInfo) {
  TkztWSConnectionServerRef connection = ConnectionOf(AContext);
  if (ForwardHTTP(connection.get(), ARequestInfo, AResponseInfo)) return;
  if (!CheckHTTPAuthentication(connection.get(), ARequestInfo, AResponseInfo)) return;
  if ((ARequestInfo.CommandType == hcGET || ARequestInfo.CommandType == hcHEAD) &&
      ServeDocumentRoot(AContext, ARequestInfo, AResponseInfo))
    return;
  if (!OnCommandGet) {
    // Nothing serves the request: say so rather than answer an empty 200.
    AResponseInfo.ResponseNo = 404;
    return;
  }
  OnCommandGet(AContext, ARequestInfo, AResponseInfo);
  AddAltSvcHeader(connection.get(), AResponseInfo);
}

void TkztWSServer_HTTP::HandleCommandOther(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                           TIdHTTPResponseInfo& AResponseInfo) {
  TkztWSConnectionServerRef connection = ConnectionOf(AContext);
  if (ForwardHTTP(connection.get(), ARequestInfo, AResponseInfo)) return;
  if (!CheckHTTPAuthentication(connection.get(), ARequestInfo, AResponseInfo)) return;
  if (!OnCommandOther) {
    AResponseInfo.ResponseNo = 501;
    return;
  }
  OnCommandOther(AContext, ARequestInfo, AResponseInfo);
  AddAltSvcHeader(connection.get(), AResponseInfo);
}

namespace {

// The methods a request is forwarded with.
bool IsForwardedMethod(const std::string& AMethod) {
  static const char* const kMethods[] = {Id_HTTPMethodHead,   Id_HTTPMethodGet, Id_HTTPMethodPost,
                                         Id_HTTPMethodDelete, Id_HTTPMethodPut, Id_HTTPMethodTrace,
                                         Id_HTTPMethodOptions};
  return std::find(std::begin(kMethods), std::end(kMethods), AMethod) != std::end(kMethods);
}

// The forwarded request's settings and lines: the incoming lines go on as
// they came, except the ones the request object sets from its own
// properties.
void PrepareForwardRequest(TkztIdHTTP& AClient, TkztWSServerForwardHTTP& AForward, int32_t ATimeOut,
                           TIdHTTPRequestInfo& ARequestInfo, TkztWSConnectionServer& AConnection) {
  AClient.SetTLSOptions(AForward.GetTLSOptions());
  AClient.ConnectTimeout = ATimeOut;
  AClient.ReadTimeout = ATimeOut;
  AClient.Request.Accept.clear();
  AClient.Request.UserAgent.clear();
  AClient.Request.ContentType = ARequestInfo.ContentType;
  const TIdHeaderList& in = ARequestInfo.RawHeaders;
  for (int i = 0; i < in.Count(); ++i) {
    if (IsOwnRequestHeader(in.Names(i))) continue;
    AClient.Request.CustomHeaders.Add(in.Names(i) + ": " + in.ValueFromIndex(i));
  }
  AClient.Request.CustomHeaders.Add("X-Forwarded-For: " + AConnection.GetIP());
  AClient.Request.CustomHeaders.Add("X-Forwarded-Host: " + ARequestInfo.Host);
}

// Sends the forwarded request with its method; the answer's body goes to
// ABody.
void SendForwardRequest(TkztIdHTTP& AClient, const std::string& AMethod, const std::string& AURL,
                        TIdHTTPRequestInfo& ARequestInfo, TMemoryStream& ABody) {
  TStringStream empty;
  TStream& source = ARequestInfo.PostStream ? *ARequestInfo.PostStream : empty;
  source.SetPosition(0);
  if (AMethod == Id_HTTPMethodHead) {
    AClient.Head(AURL);
  } else if (AMethod == Id_HTTPMethodGet) {
    AClient.Get(AURL, ABody);
  } else if (AMethod == Id_HTTPMethodPost) {
    AClient.Post(AURL, source, ABody);
  } else if (AMethod == Id_HTTPMethodPut) {
    AClient.Put(AURL, source, ABody);
  } else {
    std::string text = AMethod == Id_HTTPMethodDelete  ? AClient.Delete(AURL)
                       : AMethod == Id_HTTPMethodTrace ? AClient.Trace(AURL)
                                                       : AClient.Options(AURL);
    ABody.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  }
}

// The answer's status and lines, for every status: a redirect keeps its
// Location, a refusal its WWW-Authenticate, any answer its cookies.
void TakeForwardedAnswer(TkztIdHTTP& AClient, const std::string& AMethod, int AStatus,
                         TIdHTTPResponseInfo& AResponseInfo) {
  AResponseInfo.ResponseNo = AStatus;
  AResponseInfo.ResponseText.clear();
  AResponseInfo.ContentType = AClient.Response.RawHeaders.Values("Content-Type");
  AResponseInfo.CharSet.clear();
  AResponseInfo.Location = AClient.Response.RawHeaders.Values("Location");
  const TIdHeaderList& out = AClient.Response.RawHeaders;
  for (int i = 0; i < out.Count(); ++i) {
    if (IsOwnResponseHeader(out.Names(i))) continue;
    AResponseInfo.CustomHeaders.AddValue(out.Names(i), out.ValueFromIndex(i));
  }
  // A HEAD answer states the size of its GET twin, not of its empty body.
  if (AMethod == Id_HTTPMethodHead) {
    const std::string length = AClient.Response.RawHeaders.Values("Content-Length");
    int64_t value = -1;
    const char* end = length.data() + length.size();
    auto [ptr, ec] = std::from_chars(length.data(), end, value);
    if (!length.empty() && ec == std::errc() && ptr == end && value >= 0)
      AResponseInfo.ContentLength = value;
  }
}

}  // namespace

bool TkztWSServer_HTTP::ForwardHTTP(TkztWSConnectionServer* AConnection,
                                    TIdHTTPRequestInfo& ARequestInfo,
                                    TIdHTTPResponseInfo& AResponseInfo) {
  if (!OnBeforeForwardHTTP || !AConnection) return false;
  TkztWSServerForwardHTTP& forward = AConnection->GetForward_HTTP();
  // The path as it was sent: decoding it would change what the other
  // server is asked for.
  forward.Document = ARequestInfo.URI;
  forward.Enabled = false;  // each request is decided on its own
  OnBeforeForwardHTTP(AConnection, ARequestInfo, forward);
  if (!forward.Enabled) return false;

  auto after = [&](const std::exception* AException) {
    if (OnAfterForwardHTTP)
      OnAfterForwardHTTP(AConnection, ARequestInfo, AResponseInfo, AException);
  };
  auto fail = [&](int AStatus, const std::exception& AException) {
    AResponseInfo.ResponseNo = AStatus;
    AResponseInfo.ResponseText.clear();
    AResponseInfo.ContentText.clear();
    AResponseInfo.ContentStream.reset();
    AResponseInfo.ContentType.clear();
    after(&AException);
  };
  const std::string method = ARequestInfo.Command;
  if (!IsForwardedMethod(method)) {
    fail(501, TkztWSException("The method " + method + " is not forwarded."));
    return true;
  }

  std::string url = forward.GetForwardURL();
  if (!ARequestInfo.QueryParams.empty()) url += "?" + ARequestInfo.QueryParams;
  TkztIdHTTP client;
  try {
    PrepareForwardRequest(client, forward, ForwardHTTPTimeOut, ARequestInfo, *AConnection);
    auto body = std::make_unique<TMemoryStream>();
    SendForwardRequest(client, method, url, ARequestInfo, *body);
    // The answer's lines, its status and its body.
    TakeForwardedAnswer(client, method, client.Response.ResponseCode, AResponseInfo);
    if (body->GetSize() > 0) {
      body->SetPosition(0);
      AResponseInfo.ContentStream = std::move(body);
    }
    after(nullptr);
  } catch (const EIdHTTPProtocolException& e) {
    // The other server's error status, with its lines and its body.
    AResponseInfo.ContentStream.reset();
    TakeForwardedAnswer(client, method, e.ErrorCode > 0 ? e.ErrorCode : 500, AResponseInfo);
    AResponseInfo.ContentText = e.ErrorMessage;
    after(&e);
  } catch (const EIdReadTimeout& e) {
    fail(504, e);
  } catch (const std::exception& e) {
    fail(client.Response.ResponseCode > 0 ? client.Response.ResponseCode : 500, e);
  }
  return true;
}

namespace {

// The root without one trailing "/" or "\": a view of the field, never a
// write to it (every connection's thread reads it at once).
std::string_view TrimmedRoot(const std::string& ARoot) {
  std::string_view root = ARoot;
  if (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
  return root;
}

}  // namespace

std::string TkztWSServer_HTTP::GetDocumentRoot() {
  return std::string(TrimmedRoot(DocumentRoot));
}

bool TkztWSServer_HTTP::ServeDocumentRoot(TIdContext*, TIdHTTPRequestInfo& ARequestInfo,
                                          TIdHTTPResponseInfo& AResponseInfo) {
  const std::string_view root = TrimmedRoot(DocumentRoot);
  if (root.empty()) return false;
  // Document is the path percent-decoded once. Anything that could lead out
  // of the root is refused outright.
  const std::string& document = ARequestInfo.Document;
  auto refuse = [&] {
    AResponseInfo.ResponseNo = 404;
    AResponseInfo.ContentText.clear();
    AResponseInfo.ContentStream.reset();
    return true;
  };
  if (document.find('\0') != std::string::npos || document.find('\\') != std::string::npos)
    return refuse();
  for (size_t start = 0; start <= document.size();) {
    size_t slash = document.find('/', start);
    if (slash == std::string::npos) slash = document.size();
    if (document.compare(start, slash - start, "..") == 0 && slash - start == 2) return refuse();
    start = slash + 1;
  }
  TLentText lent(tDocumentPath);
  std::string& joined = lent.Text;
  joined += root;
  if (document.empty() || document[0] != '/') joined += '/';
  joined += document;
  // A file reached without a symbolic link on its way is opened in one step
  // beneath the root; anything else takes the resolving road below.
  switch (OpenBeneathRoot(*FServedFiles, root, document, AResponseInfo, joined, Charset)) {
    case obServed:
      return true;
    case obNone:
      return false;
    case obRefused:
      return refuse();
    case obResolve:
      break;
  }
  const std::string realRoot = RealPath(std::string(root));
  if (realRoot.empty()) return false;
  const std::string real = RealPath(joined);
  if (real.empty()) return false;  // no such file: the next step may answer
  // The root folder itself ("/") is no file either.
  if (real == realRoot) return false;
  // Symbolic links included: the file must lie inside the root.
  if (real.compare(0, realRoot.size() + 1, realRoot + "/") != 0) return refuse();
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::unique_ptr<TStream> file;
  try {
    file = std::make_unique<TFileStream>(real, fmOpenRead | fmShareDenyWrite);
  } catch (const EStreamError&) {
    return refuse();
  }
  AResponseInfo.ResponseNo = 200;
  AResponseInfo.CharSet = Charset;
  AResponseInfo.ContentType = GetMIMETypeFromFile(real);
  // Streamed by the HTTP server as it writes the answer, never loaded whole.
  AResponseInfo.ContentStream = std::move(file);
  return true;
}

void TkztWSServer_HTTP::AddAltSvcHeader(TkztWSConnectionServer* AConnection,
                                        TIdHTTPResponseInfo& AResponseInfo) {
  if (AConnection && !AConnection->AltSvc.empty())
    AResponseInfo.CustomHeaders.AddLine(AConnection->AltSvc);
}

void TkztWSServer_HTTP::SendHTTPResponse(TkztWSConnectionServer* AConnection,
                                         const std::string& AText,
                                         const std::string& AContentType) {
  if (AConnection) AConnection->WriteHTTPResponseText(AText, AContentType, 0, nullptr);
}

void TkztWSServer_HTTP::PushPromiseAddPreLoadLinks(const std::string& APathMask,
                                                   const std::string& ALinks) {
  std::lock_guard<std::mutex> lock(FPushPromiseLock);
  for (auto& entry : FPushPromises) {
    if (entry.first == APathMask) {
      entry.second = ALinks;
      return;
    }
  }
  FPushPromises.emplace_back(APathMask, ALinks);
}

void TkztWSServer_HTTP::PushPromiseRemovePreLoadLinks(const std::string& APathMask) {
  std::lock_guard<std::mutex> lock(FPushPromiseLock);
  std::erase_if(FPushPromises, [&](const auto& e) { return e.first == APathMask; });
}

std::string TkztWSServer_HTTP::PushPromisePreLoadLinks(const std::string& ADocument) {
  std::lock_guard<std::mutex> lock(FPushPromiseLock);
  for (const auto& entry : FPushPromises)
    if (MatchesMask(ADocument, entry.first)) return entry.second;
  return {};
}

// ---- The HTTP/2 road ----

namespace {

constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Links of the push-promise list: separated by commas, blanks or line ends.
TStringList SplitLinks(const std::string& ALinks) {
  TStringList result;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) result.Add(current);
    current.clear();
  };
  for (char c : ALinks) {
    if (c == ',' || c == ' ' || c == '\r' || c == '\n' || c == '\t')
      flush();
    else
      current += c;
  }
  flush();
  return result;
}

THTTPCommandType HTTP2CommandType(std::string_view AMethod) {
  if (AMethod == "GET") return hcGET;  // nearly every request, without a comparison loop
  static constexpr std::string_view kNames[] = {"UNKNOWN", "HEAD", "GET",   "POST",
                                                "DELETE",  "PUT",  "TRACE", "OPTIONS"};
  static constexpr THTTPCommandType kTypes[] = {hcUnknown, hcHEAD, hcGET,   hcPOST,
                                                hcDELETE,  hcPUT,  hcTRACE, hcOPTION};
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (SameText(AMethod, kNames[i])) return kTypes[i];
  return hcUnknown;
}

// The pseudo-header fields a request is served by, as TStrings::Values finds
// each (the first line of that name), in one pass over the lines. Views into
// the lines.
struct THTTP2RequestTarget {
  std::string_view Method, Path, Authority;
};

THTTP2RequestTarget FindRequestTarget(const TStrings& AHeaders) {
  THTTP2RequestTarget target;
  bool found[3] = {false, false, false};
  std::string_view* values[3] = {&target.Method, &target.Path, &target.Authority};
  static constexpr std::string_view kNames[3] = {":method", ":path", ":authority"};
  for (const std::string& item : AHeaders) {
    // Pseudo-header names start with ':'; no other line can match, and the
    // letter after it tells which of the three a line may be.
    if (item.size() < 2 || item[0] != ':') continue;
    int which;
    switch (item[1] | 0x20) {
      case 'm':
        which = 0;
        break;
      case 'p':
        which = 1;
        break;
      case 'a':
        which = 2;
        break;
      default:
        continue;
    }
    const std::string_view want = kNames[which];
    // The line's name ends at its first separator: right after the name
    // wanted, which holds none.
    if (found[which] || item.size() <= want.size() ||
        item[want.size()] != AHeaders.NameValueSeparator)
      continue;
    const std::string_view name(item.data(), want.size());
    if (name != want && (AHeaders.CaseSensitive || !SameText(name, want))) continue;
    *values[which] = std::string_view(item).substr(want.size() + 1);
    found[which] = true;
  }
  return target;
}

}  // namespace

bool TkztWSServer_HTTP::HandleHTTP2Preface(TkztWSConnectionServer& AConnection) {
  TIdTCPConnection* tcp = AConnection.Context ? AConnection.Context->Connection() : nullptr;
  if (!tcp || !tcp->IOHandler) return false;
  AConnection.Transport.store(trpHTTP2);
  const TkztWSHTTP2Server_Options& options = GetHTTP2Options();
  AConnection.NotifyConnection = options.GetEvents().OnConnect;
  AConnection.NotifyDisconnection = options.GetEvents().OnDisconnect;
  AConnection.HTTP2Scheme = GetSSL() ? "https" : "http";
  const TkztHTTP2ServerSettings& mine = options.GetSettings();
  {
    TkztHTTP2_Frame_Settings& settings = AConnection.HTTP2FrameWrite().Frame_Settings();
    // WebSocket over HTTP/2 is not served by this server: never offer it.
    settings.EnableConnectProtocol = false;
    settings.EnablePush = mine.EnablePush;
    settings.HeaderTableSize = mine.HeaderTableSize;
    settings.InitialWindowSize = mine.InitialWindowSize;
    settings.MaxConcurrentStreams = mine.MaxConcurrentStreams;
    settings.MaxFrameSize = mine.MaxFrameSize;
    settings.MaxHeaderListSize = mine.MaxHeaderListSize;
  }
  AConnection.HTTP2FrameRead().FragmentedData = options.FragmentedData;
  AConnection.HTTP2FrameRead().OnReadCreatePostStream =
      [this, &AConnection](TkztHTTP2_Frame*, const TStrings& AHeaders, TStream*& VStream) {
        OnHTTP2CreatePostStreamEvent(AConnection, AHeaders, VStream);
      };
  AConnection.HTTP2FrameRead().OnReadDonePostStream =
      [this, &AConnection](TkztHTTP2_Frame*, const TStrings& AHeaders, TStream* AStream) {
        OnHTTP2DonePostStreamEvent(AConnection, AHeaders, AStream);
      };
  // An event stream ends with its stream.
  AConnection.OnHTTP2StreamReset = [this, &AConnection](int32_t AStream) {
    for (const auto& stream : EventStreamsOf(&AConnection))
      if (stream->StreamIdentifier() == AStream) stream->EndedByPeer();
  };
  AConnection.OnHTTP2Request = [this](TkztWSConnection_Base_HTTP2& AConn, const TStrings& AHeaders,
                                      const TBytes* ABytes, int32_t ARequest, int32_t APush,
                                      TStream* APostStream) {
    OnHTTP2RequestEvent(static_cast<TkztWSConnectionServer&>(AConn), AHeaders, ABytes, ARequest,
                        APush, APostStream);
  };
  AConnection.DoHTTP2Start();
  TIdIOHandler& io = *tcp->IOHandler;
  const size_t preface = std::min(io.InputBuffer.Size(), kHTTP2Preface.size());
  io.InputBuffer.Remove(preface);
  if (!io.InputBuffer.Empty()) AConnection.ReadData(false);
  return true;
}

void TkztWSServer_HTTP::OnHTTP2RequestEvent(TkztWSConnectionServer& AConnection,
                                            const TStrings& AHeaders, const TBytes* ABytes,
                                            int32_t AStreamIdentifierRequest,
                                            int32_t AStreamIdentifierPush, TStream* APostStream) {
  const THTTP2RequestTarget target = FindRequestTarget(AHeaders);
  const std::string method(target.Method);
  const int32_t stream =
      AStreamIdentifierPush > 0 ? AStreamIdentifierPush : AStreamIdentifierRequest;
  {
    TLentText requestLine(tRequestLine);
    requestLine.Text.append(target.Method).append(" ").append(target.Path).append(" HTTP/2");
    if (HandleBuiltInFiles(AConnection, requestLine.Text, stream, false)) return;
  }
  // The event-stream fallback: the stream becomes a connection of its own.
  if (AStreamIdentifierPush == 0 && GetFallBack().GetServerSentEvents().Enabled &&
      kztIsEventStreamRequest(AHeaders)) {
    AConnection.SendCorkedWrites();
    OpenHTTP2EventStream(AConnection, AHeaders, stream);
    return;
  }
  TIdHTTPRequestInfo request;
  TIdHTTPResponseInfo response;
  // An upload kept in a file of its own is not read into memory here.
  TStream* upload = IsUploadFile(APostStream) ? APostStream : nullptr;
  if (upload) {
    ABytes = nullptr;
    APostStream = nullptr;
  }
  if (!BuildHTTP2RequestInfo(AConnection, request, ABytes, APostStream, AHeaders, response,
                             upload != nullptr)) {
    WriteHTTP2Response(AConnection, request, AStreamIdentifierPush, AStreamIdentifierRequest,
                       response);
    return;
  }
  // Answers already made leave before an application's handler may take its
  // time; a file or a built-in file is served without one.
  if (OnBeforeForwardHTTP) AConnection.SendCorkedWrites();
  if (ForwardHTTP(&AConnection, request, response)) {
    WriteHTTP2Response(AConnection, request, AStreamIdentifierPush, AStreamIdentifierRequest,
                       response);
    return;
  }
  // The sign-in endpoints read a form after the head's empty line, as the
  // HTTP/1.1 road gives it to them: the body from the DATA frames.
  // Only a form's request needs a copy of the lines; the others are read
  // where they are.
  std::vector<std::string> head;
  const std::vector<std::string>* headLines = &AConnection.RequestLines;
  if (method == "POST" && request.PostStream) {
    TStream& body = *request.PostStream;
    const int64_t size = body.GetSize();
    if (size > 0 && size <= MaxHTTPMessageSize) {
      std::string text(static_cast<size_t>(size), '\0');
      body.SetPosition(0);
      body.ReadBuffer(text.data(), size);
      body.SetPosition(0);
      head = AConnection.RequestLines;
      head.emplace_back();
      head.push_back(std::move(text));
      headLines = &head;
    }
  }
  TkztHeaderLines lines(*headLines);
  if (GetAuthentication().Enabled) AConnection.SendCorkedWrites();
  try {
    if (!CheckHTTP2Authentication(AConnection, request, lines)) return;
  } catch (const EIdHTTPUnsupportedAuthorisationScheme&) {
    // Refused on its own stream; the connection and its other streams go
    // on. A server that signs in by Basic credentials says so, so that a
    // browser asks for them.
    const TkztWSAuthenticationServer_Options& options = GetAuthentication();
    if (options.GetBasic().Enabled && !options.GetOAuth().OAuth2 &&
        !options.GetOAuth().OAuth2Provider && !options.GetJWT().JWT)
      DoBasicUnauthorized(&AConnection);
    else
      AConnection.DoHTTP2WriteStatus(401, "Unauthorized", stream);
    return;
  }
  if (!GetIndyServer()->LookupSession(AConnection.Context, request, response)) {
    WriteHTTP2Response(AConnection, request, AStreamIdentifierPush, AStreamIdentifierRequest,
                       response);
    return;
  }
  // The upload is decoded before the request is served, so that a refused
  // one is answered on its stream.
  if (upload) {
    AConnection.SendCorkedWrites();
    if (const int status = ReceiveHTTP2Upload(AConnection, *upload, request)) {
      response.ResponseNo = status;
      WriteHTTP2Response(AConnection, request, AStreamIdentifierPush, AStreamIdentifierRequest,
                         response);
      return;
    }
  }
  if ((request.CommandType == hcGET || request.CommandType == hcHEAD) &&
      ServeHTTP2DocumentRoot(AConnection, request, response)) {
    WriteHTTP2Response(AConnection, request, AStreamIdentifierPush, AStreamIdentifierRequest,
                       response);
    return;
  }
  AConnection.SendCorkedWrites();
  if (request.CommandType != hcGET && request.CommandType != hcHEAD &&
      request.CommandType != hcPOST) {
    DoHTTP2CommandOther(AConnection, request, response, AStreamIdentifierRequest,
                        AStreamIdentifierPush);
    return;
  }
  if (!HandleHTTP2Endpoints(AConnection, request, stream)) return;
  DoHTTP2CommandGet(AConnection, request, response, AStreamIdentifierRequest,
                    AStreamIdentifierPush);
}

bool TkztWSServer_HTTP::BuildHTTP2RequestInfo(TkztWSConnectionServer& AConnection,
                                              TIdHTTPRequestInfo& ARequestInfo,
                                              const TBytes* ABytes, TStream* APostStream,
                                              const TStrings& AHeaders,
                                              TIdHTTPResponseInfo& AResponseInfo, bool AUpload) {
  // The header list keeps the lines of the request that opened the
  // connection: made from them before they are replaced.
  AConnection.GetHeadersRequest();
  AConnection.RequestLines.assign(AHeaders.begin(), AHeaders.end());
  const THTTP2RequestTarget target = FindRequestTarget(AHeaders);
  const std::string_view method = target.Method;
  const std::string_view path = target.Path;
  ARequestInfo.Version = "HTTP/2";
  ARequestInfo.VersionMajor = 2;
  ARequestInfo.VersionMinor = 0;
  ARequestInfo.RawHeaders.Reserve(static_cast<size_t>(AHeaders.Count()) + 1);
  for (int i = 0; i < AHeaders.Count(); ++i) {
    const std::string_view line = AHeaders[i];
    const size_t eq = line.find('=', line.empty() || line[0] != ':' ? 0 : 1);
    if (eq == std::string_view::npos || line[0] == ':') continue;
    ARequestInfo.RawHeaders.AddValue(line.substr(0, eq), line.substr(eq + 1));
  }
  const std::string_view authority = target.Authority;
  if (!authority.empty() && ARequestInfo.RawHeaders.Values("Host").empty())
    ARequestInfo.RawHeaders.AddValue("Host", authority);
  const TIdHTTPRequestLimits& limits = GetIndyServer()->Limits;
  TIdHTTPRequestLimits headLimits = limits;
  if (AUpload) headLimits.MaxBodySize = INT64_MAX;
  int status = 0;
  std::string reason;
  if (!ARequestInfo.ProcessHeaders(headLimits, status, reason)) {
    AResponseInfo.ResponseNo = status;
    AResponseInfo.ResponseText = reason;
    return false;
  }
  ARequestInfo.RemoteIP = AConnection.GetIP();
  ARequestInfo.RawHTTPCommand.reserve(method.size() + path.size() + 8);
  ARequestInfo.RawHTTPCommand.assign(method).append(" ").append(path).append(" HTTP/2");
  if (!ARequestInfo.SetTarget(path)) {
    AResponseInfo.ResponseNo = 400;
    return false;
  }
  ARequestInfo.Host = authority;
  ARequestInfo.Command = method;
  ARequestInfo.CommandType = HTTP2CommandType(method);
  ARequestInfo.UnparsedParams = ARequestInfo.QueryParams;
  std::string body;
  if (ABytes) {
    body.assign(ABytes->begin(), ABytes->end());
  } else if (APostStream && APostStream->GetSize() > 0) {
    // A body the layer kept in a stream of its own: read from its start.
    APostStream->SetPosition(0);
    body.resize(static_cast<size_t>(APostStream->GetSize()));
    APostStream->ReadBuffer(body.data(), static_cast<int64_t>(body.size()));
  }
  if (limits.MaxBodySize >= 0 && static_cast<int64_t>(body.size()) > limits.MaxBodySize) {
    AResponseInfo.ResponseNo = 413;
    return false;
  }
  // Too many form or query parameters: 400, as over HTTP/1.1.
  if ((ABytes || APostStream) && !ARequestInfo.SetPostBody(std::move(body), limits)) {
    AResponseInfo.ResponseNo = 400;
    return false;
  }
  if (!ARequestInfo.PostStream &&
      !ARequestInfo.DecodeAndSetParams(ARequestInfo.QueryParams, limits.MaxParamCount)) {
    AResponseInfo.ResponseNo = 400;
    return false;
  }
  return true;
}

void TkztWSServer_HTTP::WriteHTTP2Response(TkztWSConnectionServer& AConnection,
                                           TIdHTTPRequestInfo& ARequestInfo,
                                           int32_t AStreamIdentifierPush,
                                           int32_t AStreamIdentifierRequest,
                                           TIdHTTPResponseInfo& AResponseInfo) {
  if (!AResponseInfo.AuthRealm.empty()) AResponseInfo.ResponseNo = 401;
  const bool hasContent = !AResponseInfo.ContentText.empty() || AResponseInfo.ContentStream;
  if (hasContent && AResponseInfo.ContentType.empty())
    AResponseInfo.ContentType =
        "text/html; charset=" +
        (AResponseInfo.CharSet.empty() ? std::string("ISO-8859-1") : AResponseInfo.CharSet);
  if (ARequestInfo.CommandType == hcHEAD) AResponseInfo.SendBody = false;
  AResponseInfo.SetHeaders();
  TStringList links;
  const bool push = AConnection.HTTP2FrameWrite().Frame_Settings().EnablePush &&
                    GetHTTP2Options().GetSettings().EnablePush &&
                    ARequestInfo.CommandType == hcGET && AStreamIdentifierPush == 0;
  if (push) links = SplitLinks(PushPromisePreLoadLinks(ARequestInfo.Document));
  AConnection.DoHTTP2WriteResponse(ARequestInfo, AResponseInfo,
                                   links.Count() > 0 ? &links : nullptr, AStreamIdentifierRequest,
                                   AStreamIdentifierPush);
}

bool TkztWSServer_HTTP::HandleHTTP2Endpoints(TkztWSConnectionServer& AConnection,
                                             TIdHTTPRequestInfo& ARequestInfo,
                                             int32_t AStreamIdentifierRequest) {
  TkztHeaderLines lines(AConnection.RequestLines);
  const bool xhr = kztIsXHRRequest(lines);
  if (!xhr && !kztIsProtocolRequest(lines)) return true;
  TMemoryStream empty;
  TStream* body = ARequestInfo.PostStream ? ARequestInfo.PostStream.get() : &empty;
  body->SetPosition(0);
  const bool answered = xhr ? HandleXHRRequest(AConnection, body, AStreamIdentifierRequest)
                            : HandleProtocolRequest(AConnection, body, AStreamIdentifierRequest);
  // An endpoint nobody answers still closes its stream.
  if (!answered) AConnection.DoHTTP2WriteStatus(404, "", AStreamIdentifierRequest);
  return false;
}

bool TkztWSServer_HTTP::ServeHTTP2DocumentRoot(TkztWSConnectionServer& AConnection,
                                               TIdHTTPRequestInfo& ARequestInfo,
                                               TIdHTTPResponseInfo& AResponseInfo) {
  return ServeDocumentRoot(AConnection.Context, ARequestInfo, AResponseInfo);
}

void TkztWSServer_HTTP::DoHTTP2CommandGet(TkztWSConnectionServer& AConnection,
                                          TIdHTTPRequestInfo& ARequestInfo,
                                          TIdHTTPResponseInfo& AResponseInfo,
                                          int32_t AStreamIdentifierRequest,
                                          int32_t AStreamIdentifierPush) {
  if (OnCommandGet) {
    OnCommandGet(AConnection.Context, ARequestInfo, AResponseInfo);
    AddAltSvcHeader(&AConnection, AResponseInfo);
  } else {
    // Nothing serves the request: the stream must still end.
    AResponseInfo.ResponseNo = 404;
  }
  WriteHTTP2Response(AConnection, ARequestInfo, AStreamIdentifierPush, AStreamIdentifierRequest,
                     AResponseInfo);
}

void TkztWSServer_HTTP::DoHTTP2CommandOther(TkztWSConnectionServer& AConnection,
                                            TIdHTTPRequestInfo& ARequestInfo,
                                            TIdHTTPResponseInfo& AResponseInfo,
                                            int32_t AStreamIdentifierRequest,
                                            int32_t AStreamIdentifierPush) {
  if (OnCommandOther) {
    OnCommandOther(AConnection.Context, ARequestInfo, AResponseInfo);
    AddAltSvcHeader(&AConnection, AResponseInfo);
  } else {
    AResponseInfo.ResponseNo = 501;
  }
  WriteHTTP2Response(AConnection, ARequestInfo, AStreamIdentifierPush, AStreamIdentifierRequest,
                     AResponseInfo);
}

}  // namespace kzt
