/*
 * Runs HTTP requests over libcurl and delivers the body as text or into a stream. The public verbs
 * lead to DoRequest, which checks the application's input, resets the easy handle, sets its
 * options and calls Perform; that drives the multi handle until the transfer ends and turns the
 * outcome into a return or an exception. The callbacks share one TTransfer with both methods and
 * record in it why they stopped. Connections and cookies stay in the handles between requests, so
 * a client runs one request at a time, while Disconnect may come from another thread.
 */
#include "platform/net/IdHTTP.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kzt {

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag GCurlInit;

// If the initialisation throws, call_once leaves the flag unset and the next client tries again.
void InitCurl() {
  std::call_once(GCurlInit, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw EIdException("libcurl could not be initialised.");
  });
}

// Line ends are cut only at the back, where libcurl leaves the CRLF of a header line. The result
// points into the caller's text and lives no longer than it.
std::string_view TrimView(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() &&
         (S.back() == ' ' || S.back() == '\t' || S.back() == '\r' || S.back() == '\n'))
    S.remove_suffix(1);
  return S;
}

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char may hold.
std::string Lower(std::string_view S) {
  std::string r(S);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// A header text from the application may not break the request's framing.
void CheckHeaderText(const std::string& AName, const std::string& AText) {
  // The explicit length 3 keeps the NUL in the set. A NUL would cut the text short once it is
  // passed on as a C string.
  if (AText.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw EIdHTTPRequestError("HTTP header " + AName + " contains a line break.");
}

// Owns a list that libcurl only points to: CURLOPT_HTTPHEADER and CURLOPT_CONNECT_TO do not copy
// it, so the object must live until the transfer has ended.
struct TSList {
  curl_slist* List = nullptr;
  ~TSList() { curl_slist_free_all(List); }
  void Add(const std::string& ALine) {
    // On failure curl_slist_append returns null and leaves the old list alone, so List changes
    // only after the check and the destructor can still free it.
    curl_slist* l = curl_slist_append(List, ALine.c_str());
    if (!l) throw std::bad_alloc();
    List = l;
  }
};

long CurlVersionMin(TIdSSLVersion V) {
  switch (V) {
    case sslvTLSv1:
      return CURL_SSLVERSION_TLSv1_0;
    case sslvTLSv1_1:
      return CURL_SSLVERSION_TLSv1_1;
    case sslvTLSv1_2:
      return CURL_SSLVERSION_TLSv1_2;
    case sslvTLSv1_3:
      return CURL_SSLVERSION_TLSv1_3;
    default:  // SSL 2 and 3 are never offered
      break;
  }
  // An SSL 2 or 3 setting as the lower bound is raised to TLS 1.2.
  return CURL_SSLVERSION_TLSv1_2;
}

long CurlVersionMax(TIdSSLVersion V) {
  switch (V) {
    case sslvTLSv1:
      return CURL_SSLVERSION_MAX_TLSv1_0;
    case sslvTLSv1_1:
      return CURL_SSLVERSION_MAX_TLSv1_1;
    case sslvTLSv1_2:
      return CURL_SSLVERSION_MAX_TLSv1_2;
    case sslvTLSv1_3:
      return CURL_SSLVERSION_MAX_TLSv1_3;
    default:
      break;
  }
  // For a version outside the TLS cases the upper bound is left to libcurl.
  return CURL_SSLVERSION_MAX_DEFAULT;
}

bool IsDirectory(const std::string& APath) {
  struct stat st;
  return ::stat(APath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- Response -------------------------------------------------------------------

void TIdHTTPResponse::Clear() {
  ResponseCode = 0;
  ResponseText.clear();
  RawHeaders.Clear();
  ContentType.clear();
  CharSet.clear();
  ContentLength = -1;
}

// Takes one raw line as HeaderCallback gets it and returns false only when the line limit is
// reached. A blank line is accepted and ignored.
bool IdHTTPReadHeaderLine(TIdHTTPResponse& AResponse, std::string_view ALine, int AMaxLines) {
  std::string_view line = TrimView(ALine);
  if (line.empty()) return true;
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new status line starts a new reply. After redirects, interim replies or a proxy's CONNECT
    // reply, the response thus describes the last reply alone, and the line limit counts afresh.
    AResponse.Clear();
    AResponse.ResponseText = std::string(line);
    size_t sp = line.find(' ');
    int32_t code = 0;
    if (sp != std::string_view::npos) {
      size_t i = sp + 1;
      int digits = 0;
      while (i < line.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(line[i]))) {
        code = code * 10 + (line[i] - '0');
        ++i;
        ++digits;
      }
      // The code needs exactly three digits and then a space or the end: "HTTP/1.1 204 No Content"
      // gives 204, "HTTP/1.1 2000" gives 0. A code of 0 counts as an error status later, unless
      // the caller ignores it.
      if (digits != 3 || (i < line.size() && line[i] != ' ')) code = 0;
    }
    AResponse.ResponseCode = code;
    return true;
  }
  // Checked before the line is added: with a limit of 2 the third header line is refused.
  if (AResponse.RawHeaders.Count() >= AMaxLines) return false;
  AResponse.RawHeaders.AddLine(line);
  const std::string& name = AResponse.RawHeaders.Names(AResponse.RawHeaders.Count() - 1);
  const std::string& value = AResponse.RawHeaders.ValueFromIndex(AResponse.RawHeaders.Count() - 1);
  if (IdSameText(name, "Content-Type")) {
    std::string_view v(value);
    size_t semi = v.find(';');
    AResponse.ContentType = std::string(TrimView(v.substr(0, semi)));
    AResponse.CharSet.clear();
    // Walks the parameters after the media type, one per round. For text/html; charset="utf-8" the
    // type ends at the semicolon, the parameter splits at "=", and the quotes come off to leave
    // utf-8. If charset appears twice, the last one stands.
    while (semi != std::string_view::npos) {
      v.remove_prefix(semi + 1);
      semi = v.find(';');
      std::string_view param = TrimView(v.substr(0, semi));
      size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      if (Lower(TrimView(param.substr(0, eq))) != "charset") continue;
      std::string_view cs = TrimView(param.substr(eq + 1));
      if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
      AResponse.CharSet = std::string(cs);
    }
  } else if (IdSameText(name, "Content-Length")) {
    int64_t n = -1;
    // Text that is no number and negative numbers both give -1, the value Clear sets for an
    // unknown length.
    AResponse.ContentLength = TryStrToInt64(value, n) && n >= 0 ? n : -1;
  }
  return true;
}

// ---- TIdHTTP ----------------------------------------------------------------------

// What the callbacks of one request share. Lives on the requesting thread's
// stack for the request's duration.
struct TIdHTTP::TTransfer {
  // Gives the callbacks access to the response, the limits, the intercept and the list of live
  // sockets.
  TIdHTTP* Owner = nullptr;
  void* Curl = nullptr;  // the easy handle
  // Points to the client's FDisconnect, which another thread may set while a callback runs.
  std::atomic<bool>* DisconnectFlag = nullptr;
  // Negative means no limit; only the requests that return text set one.
  int64_t BodyLimit = -1;
  // Source and Response belong to the caller. Response is null for a HEAD request.
  TStream* Source = nullptr;
  TStream* Response = nullptr;
  const std::vector<int16_t>* IgnoreReplies = nullptr;
  std::string ErrorBody;    // the body of an error status
  int64_t Received = 0;     // body bytes taken so far
  bool LimitHit = false;    // a body beyond FBodyLimit
  bool HeadersHit = false;  // more header lines than MaxHeaderLines
  bool Cancelled = false;   // ended by Disconnect
  bool ReadTimedOut = false;
  // Set by PrereqCallback; from then on Perform lets the read time-out run without looking at the
  // sockets.
  std::atomic<bool> Connected{false};
  // The https server a stream handler reaches (its own transport), and the
  // address libcurl is given for it.
  TIdHTTPIOHandlerStream* Stream = nullptr;
  std::string StreamHost;
  TIdPort StreamPort = 0;
  std::string StreamURLPrefix;  // "http://host:port" as libcurl sees it
  // Numbers only, without ownership: libcurl closes them through CloseSocketCallback, so an entry
  // may be stale. AnySocketConnected checks each against LiveSockets.
  std::vector<int> Opened;      // the sockets made for this transfer
  // Renewed by the header, body, upload and connection callbacks; Perform measures the idle time
  // from here.
  Clock::time_point LastActivity = Clock::now();
  std::exception_ptr Error;  // raised by a stream or a handler inside a callback
  // libcurl writes its detailed message here. It stays empty when there is none, and Perform then
  // uses the general text of the result code.
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  // Success is 200 to 299 or a code the caller listed. With an empty list a 304 or an unfollowed
  // 302 is an error. WriteCallback asks this to choose where the body goes, Perform to decide
  // whether to raise.
  bool IsErrorStatus() const {
    int32_t code = Owner->Response.ResponseCode;
    if (code >= 200 && code < 300) return false;
    return std::find(IgnoreReplies->begin(), IgnoreReplies->end(), code) == IgnoreReplies->end();
  }
};

TIdHTTP::TIdHTTP() {
  InitCurl();
  FCurl = curl_easy_init();
  FMulti = curl_multi_init();
  if (!FCurl || !FMulti) {
    // The destructor does not run for an object whose constructor throws, so whichever handle was
    // made is released here.
    if (FCurl) curl_easy_cleanup(FCurl);
    if (FMulti) curl_multi_cleanup(FMulti);
    throw EIdException("libcurl could not create a transfer.");
  }
}

TIdHTTP::~TIdHTTP() {
  // The easy handle goes first and the multi handle, which holds the kept connections, after it.
  // Closing those calls CloseSocketCallback with this client, whose LiveSockets still exists
  // because members are destroyed after this body.
  curl_easy_cleanup(FCurl);
  curl_multi_cleanup(FMulti);
}

// The flag is set before the wake-up, so that the loop in Perform finds it when its poll returns
// early. DoRequest clears the flag at its start, so a call made between requests does not stop the
// next one.
void TIdHTTP::Disconnect() {
  FDisconnect.store(true);
  curl_multi_wakeup(FMulti);
}

std::string TIdHTTP::DoRequestText(const std::string& AMethod, const std::string& AURL,
                                   TStream* ASource, const std::vector<int16_t>& AIgnoreReplies) {
  TStringStream response;
  // The text is gathered in memory, hence the limit. It is taken back on both ways out, or a later
  // request into a caller's stream would inherit it.
  FBodyLimit = MaxResponseSize;
  try {
    DoRequest(AMethod, AURL, ASource, &response, AIgnoreReplies);
  } catch (...) {
    FBodyLimit = -1;
    throw;
  }
  FBodyLimit = -1;
  return response.DataString();
}

std::string TIdHTTP::Get(const std::string& AURL, const std::vector<int16_t>& AIgnoreReplies) {
  return DoRequestText(Id_HTTPMethodGet, AURL, nullptr, AIgnoreReplies);
}
void TIdHTTP::Get(const std::string& AURL, TStream& AResponse,
                  const std::vector<int16_t>& AIgnoreReplies) {
  DoRequest(Id_HTTPMethodGet, AURL, nullptr, &AResponse, AIgnoreReplies);
}
// The verbs without a list of ignored replies raise for each final status outside 200 to 299.
std::string TIdHTTP::Post(const std::string& AURL, TStream& ASource) {
  return DoRequestText(Id_HTTPMethodPost, AURL, &ASource, {});
}
void TIdHTTP::Post(const std::string& AURL, TStream& ASource, TStream& AResponse) {
  DoRequest(Id_HTTPMethodPost, AURL, &ASource, &AResponse, {});
}
std::string TIdHTTP::Put(const std::string& AURL, TStream& ASource) {
  return DoRequestText(Id_HTTPMethodPut, AURL, &ASource, {});
}
void TIdHTTP::Put(const std::string& AURL, TStream& ASource, TStream& AResponse) {
  DoRequest(Id_HTTPMethodPut, AURL, &ASource, &AResponse, {});
}
std::string TIdHTTP::Patch(const std::string& AURL, TStream& ASource) {
  return DoRequestText(Id_HTTPMethodPatch, AURL, &ASource, {});
}
void TIdHTTP::Patch(const std::string& AURL, TStream& ASource, TStream& AResponse) {
  DoRequest(Id_HTTPMethodPatch, AURL, &ASource, &AResponse, {});
}
std::string TIdHTTP::Delete(const std::string& AURL) {
  return DoRequestText(Id_HTTPMethodDelete, AURL, nullptr, {});
}
std::string TIdHTTP::Delete(const std::string& AURL, TStream& ASource) {
  return DoRequestText(Id_HTTPMethodDelete, AURL, &ASource, {});
}
void TIdHTTP::Head(const std::string& AURL) {
  DoRequest(Id_HTTPMethodHead, AURL, nullptr, nullptr, {});
}
std::string TIdHTTP::Options(const std::string& AURL) {
  return DoRequestText(Id_HTTPMethodOptions, AURL, nullptr, {});
}
std::string TIdHTTP::Trace(const std::string& AURL) {
  return DoRequestText(Id_HTTPMethodTrace, AURL, nullptr, {});
}

namespace {

// libcurl's callbacks. None lets an exception through: each keeps it in the
// transfer and ends the transfer.

size_t HeaderCallback(char* AData, size_t ASize, size_t ACount, void* AUser) {
  auto* t = static_cast<TIdHTTP::TTransfer*>(AUser);
  size_t n = ASize * ACount;
  t->LastActivity = Clock::now();
  try {
    if (!IdHTTPReadHeaderLine(t->Owner->Response, std::string_view(AData, n),
                              t->Owner->MaxHeaderLines)) {
      t->HeadersHit = true;
      return 0;
    }
  } catch (...) {
    t->Error = std::current_exception();
    return 0;
  }
  return n;
}

// Receives body data, one block at a time. The status line is parsed by then, so the status
// decides whether a block belongs to the response or to the error text.
size_t WriteCallback(char* AData, size_t ASize, size_t ACount, void* AUser) {
  auto* t = static_cast<TIdHTTP::TTransfer*>(AUser);
  size_t n = ASize * ACount;
  t->LastActivity = Clock::now();
  if (t->DisconnectFlag->load()) {
    t->Cancelled = true;
    return 0;
  }
  try {
    if (t->IsErrorStatus()) {
      // The body of an error goes into the exception, cut at the limit.
      int64_t limit = t->Owner->MaxResponseSize;
      // With a limit of 100 and 90 bytes kept, a block of 30 adds 10. The full count is still
      // returned, so the transfer runs to its end and the error is raised with its status.
      int64_t room = limit - static_cast<int64_t>(t->ErrorBody.size());
      if (room > 0) t->ErrorBody.append(AData, static_cast<size_t>(std::min<int64_t>(room, n)));
      return n;
    }
    // Counted before writing, so a block that crosses the limit is not written at all: with a
    // limit of 100, blocks of 60 and 50 leave 60 bytes in the stream.
    t->Received += static_cast<int64_t>(n);
    if (t->BodyLimit >= 0 && t->Received > t->BodyLimit) {
      t->LimitHit = true;
      return 0;
    }
    if (t->Response) t->Response->WriteBuffer(AData, static_cast<int64_t>(n));
  } catch (...) {
    t->Error = std::current_exception();
    return 0;
  }
  // The stream's reader may have asked to stop.
  if (t->DisconnectFlag->load()) {
    t->Cancelled = true;
    return 0;
  }
  return n;
}

size_t ReadCallback(char* ABuffer, size_t ASize, size_t ACount, void* AUser) {
  auto* t = static_cast<TIdHTTP::TTransfer*>(AUser);
  t->LastActivity = Clock::now();
  if (t->DisconnectFlag->load()) {
    t->Cancelled = true;
    return CURL_READFUNC_ABORT;
  }
  try {
    int64_t n = t->Source->Read(ABuffer, static_cast<int64_t>(ASize * ACount));
    // Returning 0 tells libcurl that the content is at its end.
    return n > 0 ? static_cast<size_t>(n) : 0;
  } catch (...) {
    t->Error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// Called once the connection (through any proxy, TLS included) stands.
int PrereqCallback(void* AUser, char*, char*, int, int) {
  auto* t = static_cast<TIdHTTP::TTransfer*>(AUser);
  t->LastActivity = Clock::now();
  // libcurl calls this for a reused connection too, where no socket is opened and
  // AnySocketConnected would find nothing.
  t->Connected.store(true);
  return CURL_PREREQFUNC_OK;
}

// Hands the traffic to the intercept as plain HTTP: the TLS records and libcurl's own remarks come
// under other types and fall to the default case.
int DebugCallback(CURL*, curl_infotype AType, char* AData, size_t ASize, void* AUser) {
  auto* t = static_cast<TIdHTTP::TTransfer*>(AUser);
  TIdConnectionIntercept* intercept = t->Owner->Intercept.get();
  if (!intercept) return 0;
  try {
    switch (AType) {
      case CURLINFO_HEADER_OUT:
      case CURLINFO_DATA_OUT: {
        TIdBytes bytes(AData, AData + ASize);
        intercept->Send(bytes);
        break;
      }
      case CURLINFO_HEADER_IN:
      case CURLINFO_DATA_IN: {
        TIdBytes bytes(AData, AData + ASize);
        intercept->Receive(bytes);
        break;
      }
      default:
        break;
    }
  } catch (...) {
    // A log that cannot be written never breaks the traffic it watches.
  }
  return 0;
}

// Options are checked one by one, because a libcurl built without some feature refuses its
// options, and going on would run the request with other settings than asked for. String options
// are copied by libcurl, so temporaries may be passed.
template <class T>
void SetOpt(CURL* ACurl, CURLoption AOption, T AValue) {
  CURLcode rc = curl_easy_setopt(ACurl, AOption, AValue);
  if (rc != CURLE_OK)
    throw EIdException(std::string("libcurl refused an option: ") + curl_easy_strerror(rc));
}

// The parts of an https address a stream handler needs: host, port (443
// when none is given) and the rest from the path on. False when the address
// has no host or its port is no number from 1 to 65535.
bool SplitHTTPSAddress(const std::string& AURL, std::string& AHost, TIdPort& APort,
                       bool& AExplicitPort, std::string& ARest) {
  const size_t start = AURL.find("://");
  if (start == std::string::npos) return false;
  const size_t authorityStart = start + 3;
  const size_t authorityEnd = AURL.find_first_of("/?#", authorityStart);
  std::string authority = AURL.substr(authorityStart, authorityEnd == std::string::npos
                                                          ? std::string::npos
                                                          : authorityEnd - authorityStart);
  ARest = authorityEnd == std::string::npos ? "/" : AURL.substr(authorityEnd);
  // User information ends at the last "@" and is dropped, as only the host and port matter for the
  // connection.
  if (const size_t at = authority.rfind('@'); at != std::string::npos)
    authority = authority.substr(at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:8443" the host becomes ::1 without brackets and the port 8443. HostForURL puts
    // the brackets back.
    AHost = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.find(':');
    AHost = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (AHost.empty()) return false;
  AExplicitPort = !port.empty();
  if (port.empty()) {
    APort = 443;
    return true;
  }
  // The length and digit checks come before std::stoi, which would otherwise throw on text or
  // overflow; at most 99999 reaches the range check.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int value = std::stoi(port);
  if (value < 1 || value > 65535) return false;
  APort = static_cast<TIdPort>(value);
  return true;
}

std::string HostForURL(const std::string& AHost) {
  return AHost.find(':') != std::string::npos ? "[" + AHost + "]" : AHost;
}

// libcurl asks for the socket of a connection. The socket is made here so
// that the transfer knows it (a read time-out runs once it is connected).
// For a stream handler, the handler first reaches the server the request's
// address names (and no other) and gives a loopback port where its bridge
// waits: libcurl connects there instead.
curl_socket_t OpenSocketCallback(void* AUser, curlsocktype APurpose, curl_sockaddr* AAddress) {
  auto* t = static_cast<TIdHTTP::TTransfer*>(AUser);
  // After a kept error no further socket is made, so libcurl does not go on to the next address of
  // the same host.
  if (APurpose != CURLSOCKTYPE_IPCXN || t->Error) return CURL_SOCKET_BAD;
  try {
    if (t->Stream) {
      char* effective = nullptr;
      curl_easy_getinfo(static_cast<CURL*>(t->Curl), CURLINFO_EFFECTIVE_URL, &effective);
      const std::string url = effective ? effective : "";
      const size_t n = t->StreamURLPrefix.size();
      if (url.compare(0, n, t->StreamURLPrefix) != 0 ||
          (url.size() > n && std::string("/?#").find(url[n]) == std::string::npos))
        throw EIdHTTPRequestError(
            "A redirect to another server is not available over this TLS handler in this "
            "build.");
      if (AAddress->family != AF_INET || AAddress->addrlen < sizeof(sockaddr_in))
        throw EIdHTTPRequestError("The TLS handler's link is not an IPv4 loopback address.");
      // The handler connects to the server inside this callback, with the client's own time-outs,
      // and libcurl waits meanwhile.
      const TIdPort local = t->Stream->OpenStream(t->StreamHost, t->StreamPort,
                                                  t->Owner->ConnectTimeout, t->Owner->ReadTimeout);
      // libcurl connects to whatever address this structure holds on return, so overwriting it
      // leads the connection to the bridge.
      auto* in = reinterpret_cast<sockaddr_in*>(&AAddress->addr);
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in->sin_port = htons(local);
    }
    // SOCK_CLOEXEC keeps the socket from being inherited by programs the process starts.
    const int fd =
        ::socket(AAddress->family, AAddress->socktype | SOCK_CLOEXEC, AAddress->protocol);
    if (fd < 0) throw EIdSocketError(errno, "The socket could not be made.");
    t->Opened.push_back(fd);
    // Entered in both lists: Opened ends with the transfer, LiveSockets follows the socket until
    // it is closed.
    t->Owner->LiveSockets.push_back(fd);
    return fd;
  } catch (...) {
    t->Error = std::current_exception();
    return CURL_SOCKET_BAD;
  }
}

// Called whenever libcurl closes a connection, also after the request that
// opened it (a kept connection): AUser is the client.
int CloseSocketCallback(void* AUser, curl_socket_t AFd) {
  std::vector<int>& live = static_cast<TIdHTTP*>(AUser)->LiveSockets;
  // The number leaves the list before the close, since the system may hand it out again right
  // after.
  live.erase(std::remove(live.begin(), live.end(), AFd), live.end());
  return ::close(AFd);
}

// Whether a socket this transfer opened reaches its peer (the server or the
// proxy), so what follows waits for the peer.
bool AnySocketConnected(const TIdHTTP::TTransfer& ATransfer) {
  const std::vector<int>& live = ATransfer.Owner->LiveSockets;
  for (int fd : ATransfer.Opened) {
    // A closed number may by now belong to some other socket, and asking that one for its peer
    // would give a wrong answer.
    if (std::find(live.begin(), live.end(), fd) == live.end()) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // getpeername fails while a connect is still under way, so success means the connection
    // stands.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return true;
  }
  return false;
}

std::string ProxyURL(const TIdCustomTransparentProxy& AProxy, const char* AScheme) {
  std::string host = AProxy.Host;
  // An IPv6 address goes in brackets.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return std::string(AScheme) + "://" + host + ":" + std::to_string(AProxy.Port);
}

}  // namespace

void TIdHTTP::DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                        TStream* AResponse, const std::vector<int16_t>& AIgnoreReplies) {
  CURL* curl = FCurl;
  // Clears a stop request left over from an earlier request.
  FDisconnect.store(false);
  Response.Clear();

  // Everything the application gave is checked before anything is sent.
  CheckHeaderText("Accept", Request.Accept);
  CheckHeaderText("Cache-Control", Request.CacheControl);
  CheckHeaderText("Content-Type", Request.ContentType);
  CheckHeaderText("User-Agent", Request.UserAgent);
  for (const std::string& line : Request.CustomHeaders) CheckHeaderText(line, line);
  CheckHeaderText("URL", AURL);

  // Both casts give null when no handler is set. Plain http then still works, while https needs
  // one of the two.
  auto* tls = dynamic_cast<TIdHTTPIOHandlerTLS*>(FIOHandler);
  auto* stream = dynamic_cast<TIdHTTPIOHandlerStream*>(FIOHandler);
  const bool https = Lower(AURL.substr(0, 8)) == "https://";
  if (!tls && !(stream && https) && https)
    throw EIdHTTPRequestError("SSL IOHandler is required for this work.");

  TTransfer t;
  t.Owner = this;
  t.Curl = curl;
  std::string url = AURL;
  bool defaultPort = false;
  if (stream && https) {
    // libcurl speaks plain HTTP to the handler's stream, which carries it
    // through TLS to the server.
    bool explicitPort = false;
    std::string rest;
    if (!SplitHTTPSAddress(AURL, t.StreamHost, t.StreamPort, explicitPort, rest))
      throw EIdHTTPRequestError("The address " + AURL + " names no server.");
    // A set Stream is what switches the rest of this method and OpenSocketCallback to the bridge;
    // plain http requests leave it null even with a stream handler.
    t.Stream = stream;
    t.StreamURLPrefix = "http://" + HostForURL(t.StreamHost) + ":" + std::to_string(t.StreamPort);
    url = t.StreamURLPrefix + rest;
    defaultPort = !explicitPort;
  }
  t.DisconnectFlag = &FDisconnect;
  t.BodyLimit = FBodyLimit;
  t.Source = ASource;
  t.Response = AResponse;
  t.IgnoreReplies = &AIgnoreReplies;

  // Drops the options of the last request, among them pointers to its finished TTransfer and
  // header list. Open connections survive.
  curl_easy_reset(curl);
  SetOpt(curl, CURLOPT_URL, url.c_str());
  // The cookie engine: cookies of earlier answers stay in the handle across
  // requests (a reset keeps them) and go back where they belong.
  if (AllowCookies && !FCookieEngine) {
    // A cookie line switches the engine on without the list of cookie files
    // that CURLOPT_COOKIEFILE keeps (and a reset drops without freeing); an
    // empty one adds no cookie.
    SetOpt(curl, CURLOPT_COOKIELIST, "Set-Cookie:");
    FCookieEngine = true;
  } else if (!AllowCookies && FCookieEngine) {
    SetOpt(curl, CURLOPT_COOKIELIST, "ALL");  // nothing kept goes out
  }
  SetOpt(curl, CURLOPT_ERRORBUFFER, t.ErrorBuffer);
  // Without this libcurl may use signals for its time-outs, which is unfit for a program with
  // several threads.
  SetOpt(curl, CURLOPT_NOSIGNAL, 1L);
  SetOpt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Without a TLS handler libcurl is held to plain http, for redirects as well: the stream
  // handler's address is already rewritten to http.
  SetOpt(curl, CURLOPT_PROTOCOLS_STR, tls ? "http,https" : "http");
  SetOpt(curl, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "http,https" : "http");
  SetOpt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCallback);
  SetOpt(curl, CURLOPT_OPENSOCKETDATA, &t);
  SetOpt(curl, CURLOPT_CLOSESOCKETFUNCTION, CloseSocketCallback);
  // The client, not the transfer, is passed here, because a kept connection can be closed long
  // after this transfer is gone.
  SetOpt(curl, CURLOPT_CLOSESOCKETDATA, this);
  TSList connectTo;
  if (t.Stream) {
    // The handler reaches the server (through its proxy, which may resolve
    // the name itself): libcurl resolves nothing.
    connectTo.Add(HostForURL(t.StreamHost) + ":" + std::to_string(t.StreamPort) +
                  ":127.0.0.1:" + std::to_string(t.StreamPort));
    SetOpt(curl, CURLOPT_CONNECT_TO, connectTo.List);
  }
  SetOpt(curl, CURLOPT_FOLLOWLOCATION, HandleRedirects ? 1L : 0L);
  SetOpt(curl, CURLOPT_MAXREDIRS, static_cast<long>(RedirectMaximum));
  // Zero or less leaves libcurl's default connect time-out in force.
  if (ConnectTimeout > 0)
    SetOpt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout));
  SetOpt(curl, CURLOPT_HEADERFUNCTION, HeaderCallback);
  SetOpt(curl, CURLOPT_HEADERDATA, &t);
  SetOpt(curl, CURLOPT_WRITEFUNCTION, WriteCallback);
  SetOpt(curl, CURLOPT_WRITEDATA, &t);
  SetOpt(curl, CURLOPT_PREREQFUNCTION, PrereqCallback);
  SetOpt(curl, CURLOPT_PREREQDATA, &t);
  if (Intercept) {
    // The debug function is called only while CURLOPT_VERBOSE is on, so both belong together.
    SetOpt(curl, CURLOPT_DEBUGFUNCTION, DebugCallback);
    SetOpt(curl, CURLOPT_DEBUGDATA, &t);
    SetOpt(curl, CURLOPT_VERBOSE, 1L);
  }
  if (!Request.UserAgent.empty()) SetOpt(curl, CURLOPT_USERAGENT, Request.UserAgent.c_str());
  if (Request.BasicAuthentication || !Request.Username.empty()) {
    SetOpt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    SetOpt(curl, CURLOPT_USERNAME, Request.Username.c_str());
    SetOpt(curl, CURLOPT_PASSWORD, Request.Password.c_str());
  }

  // The method and the content.
  int64_t contentLength = 0;
  if (ASource) {
    int64_t size = ASource->GetSize();
    int64_t position = ASource->GetPosition();
    // Sends from the stream's present position to its end: size 100 at position 40 gives 60 bytes.
    // A position at or past the end sends an empty body.
    contentLength = size > position ? size - position : 0;
  }
  if (AMethod == Id_HTTPMethodHead) {
    SetOpt(curl, CURLOPT_NOBODY, 1L);
  } else if (ASource) {
    // Each request with content is set up as a POST, which makes libcurl read the body through
    // ReadCallback. For PUT, PATCH or DELETE only the method name is replaced below.
    SetOpt(curl, CURLOPT_POST, 1L);
    SetOpt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(contentLength));
    SetOpt(curl, CURLOPT_READFUNCTION, ReadCallback);
    SetOpt(curl, CURLOPT_READDATA, &t);
    if (AMethod != Id_HTTPMethodPost) SetOpt(curl, CURLOPT_CUSTOMREQUEST, AMethod.c_str());
  } else if (AMethod != Id_HTTPMethodGet) {
    // A plain GET needs nothing, as it is libcurl's default after the reset.
    SetOpt(curl, CURLOPT_CUSTOMREQUEST, AMethod.c_str());
  }

  // Header lines. An empty "Name:" line removes a header libcurl would add
  // by itself.
  TSList headers;
  if (!Request.Accept.empty()) headers.Add("Accept: " + Request.Accept);
  if (!Request.CacheControl.empty()) headers.Add("Cache-Control: " + Request.CacheControl);
  if (ASource) {
    // Without a type from the application, libcurl would label the content as form data. The empty
    // "Content-Type:" line stops that, but only when no custom header gives a type.
    bool customType = false;
    for (const std::string& line : Request.CustomHeaders)
      if (Lower(line.substr(0, 13)) == "content-type:") customType = true;
    if (!Request.ContentType.empty())
      headers.Add("Content-Type: " + Request.ContentType);
    else if (!customType)
      headers.Add("Content-Type:");
    // Keeps libcurl from announcing "Expect: 100-continue" and holding a larger body back until
    // the server answers.
    headers.Add("Expect:");
  }
  bool customHost = false;
  for (const std::string& line : Request.CustomHeaders) {
    if (!TrimView(line).empty()) headers.Add(line);
    if (Lower(line.substr(0, 5)) == "host:") customHost = true;
  }
  // An https address without a port names the server as it stands.
  if (t.Stream && defaultPort && !customHost) headers.Add("Host: " + HostForURL(t.StreamHost));
  SetOpt(curl, CURLOPT_HTTPHEADER, headers.List);

  // Transport: TLS settings and the proxy. No proxy means none at all: the
  // environment's proxy variables are not read.
  if (tls) {
    // The constants for the upper bound use the higher bits of the value, so both bounds fit into
    // one option.
    SetOpt(curl, CURLOPT_SSLVERSION,
           CurlVersionMin(tls->MinVersion) | CurlVersionMax(tls->MaxVersion));
    // Checking the certificate chain and checking the host name are switched together by
    // VerifyPeer; 2 is libcurl's value for a full name check.
    SetOpt(curl, CURLOPT_SSL_VERIFYPEER, tls->VerifyPeer ? 1L : 0L);
    SetOpt(curl, CURLOPT_SSL_VERIFYHOST, tls->VerifyPeer ? 2L : 0L);
    if (!tls->RootCertFile.empty()) {
      // libcurl takes a directory of certificates and a single bundle file through different
      // options. With no path set, its built-in default applies.
      if (IsDirectory(tls->RootCertFile))
        SetOpt(curl, CURLOPT_CAPATH, tls->RootCertFile.c_str());
      else
        SetOpt(curl, CURLOPT_CAINFO, tls->RootCertFile.c_str());
    }
    if (!tls->CertFile.empty()) SetOpt(curl, CURLOPT_SSLCERT, tls->CertFile.c_str());
    if (!tls->KeyFile.empty()) {
      SetOpt(curl, CURLOPT_SSLKEY, tls->KeyFile.c_str());
      // The password is asked for only when a key file is set, and an empty one is passed when no
      // handler supplies it.
      std::string password;
      if (tls->OnGetPassword) tls->OnGetPassword(password);
      SetOpt(curl, CURLOPT_KEYPASSWD, password.c_str());
    }
  }
  // A stream handler goes through its proxy itself.
  TIdCustomTransparentProxy* proxy =
      FIOHandler && !t.Stream ? FIOHandler->TransparentProxy : nullptr;
  if (proxy && proxy->GetEnabled()) {
    if (auto* socks = dynamic_cast<TIdSocksInfo*>(proxy)) {
      // With socks5h the proxy resolves the host name, with socks5 libcurl would. This matches
      // TIdSocksInfo::OpenTunnel, where only SOCKS 4 resolves locally.
      const char* scheme = socks->Version == svSocks4    ? "socks4"
                           : socks->Version == svSocks4A ? "socks4a"
                                                         : "socks5h";
      SetOpt(curl, CURLOPT_PROXY, ProxyURL(*socks, scheme).c_str());
      if (socks->Authentication == saUsernamePassword) {
        SetOpt(curl, CURLOPT_PROXYUSERNAME, socks->Username.c_str());
        SetOpt(curl, CURLOPT_PROXYPASSWORD, socks->Password.c_str());
      }
    } else {
      SetOpt(curl, CURLOPT_PROXY, ProxyURL(*proxy, "http").c_str());
      // Makes plain http go through CONNECT as well, instead of being sent to the proxy as an
      // ordinary proxy request.
      SetOpt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
      if (!proxy->Username.empty()) {
        SetOpt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        SetOpt(curl, CURLOPT_PROXYUSERNAME, proxy->Username.c_str());
        SetOpt(curl, CURLOPT_PROXYPASSWORD, proxy->Password.c_str());
      }
    }
  } else {
    SetOpt(curl, CURLOPT_PROXY, "");
  }

  Perform(t);
}

void TIdHTTP::Perform(TTransfer& ATransfer) {
  TTransfer& t = ATransfer;
  CURLM* multi = FMulti;
  TIdConnectionIntercept* intercept = Intercept.get();
  if (intercept) intercept->Connect(nullptr);
  // Takes the easy handle out of the multi handle on each way out below, exceptions included, so
  // the next request can add it again. This happens while the TTransfer still exists. An exception
  // from the intercept is swallowed, because one leaving a destructor would end the program.
  struct TDetach {
    CURLM* Multi;
    CURL* Curl;
    TIdConnectionIntercept* Intercept;
    ~TDetach() {
      curl_multi_remove_handle(Multi, Curl);
      if (Intercept) {
        try {
          Intercept->Disconnect();
        } catch (...) {
        }
      }
    }
  };
  if (curl_multi_add_handle(multi, FCurl) != CURLM_OK)
    throw EIdException("libcurl could not start the transfer.");
  // Built only after the handle was added, so it does not remove one that never went in.
  TDetach detach{multi, FCurl, intercept};

  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) throw EIdException(std::string("libcurl: ") + curl_multi_strerror(mc));
    int queued = 0;
    // The final result is reported only through this queue; curl_multi_perform itself returns
    // errors of the multi handle, not of the transfer.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    // Checked after the finished test, so a transfer that is already complete keeps its result.
    if (FDisconnect.load()) {
      t.Cancelled = true;
      break;
    }
    // An upper bound of one second per round. Disconnect cuts it short through the wake-up.
    int wait = 1000;
    if (ReadTimeout > 0) {
      // The read time-out runs from the moment the socket is connected: a
      // proxy's tunnel and the TLS handshake wait for the server as a read
      // does. The connect itself is ConnectTimeout's.
      if (!t.Connected.load() && !AnySocketConnected(t)) t.LastActivity = Clock::now();
      auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.LastActivity);
      // With ReadTimeout 5000 and 4200 ms idle the transfer goes on and the next poll waits at
      // most 800 ms, so the time-out is noticed on time.
      if (idle.count() >= ReadTimeout) {
        t.ReadTimedOut = true;
        break;
      }
      wait = static_cast<int>(std::min<int64_t>(wait, ReadTimeout - idle.count()));
    }
    mc = curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    if (mc != CURLM_OK) throw EIdException(std::string("libcurl: ") + curl_multi_strerror(mc));
  }

  // These checks come before libcurl's result, which for a transfer stopped by a callback says
  // only that it was aborted or a write failed. A kept exception goes first, since it holds the
  // original cause with its type.
  if (t.Error) std::rethrow_exception(t.Error);
  if (t.Cancelled) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
  if (t.ReadTimedOut) throw EIdReadTimeout("Read timed out.");
  if (t.LimitHit)
    throw EIdHTTPRequestError(
        Format("Response body larger than %lld bytes.", static_cast<long long>(t.BodyLimit)));
  if (t.HeadersHit)
    throw EIdHTTPRequestError(Format("Response has more than %d header lines.", MaxHeaderLines));

  std::string text = t.ErrorBuffer[0] ? t.ErrorBuffer : curl_easy_strerror(result);
  switch (result) {
    case CURLE_OK:
      break;
    // No limit on the whole transfer is set, so this code stands for the connect phase; read
    // time-outs are found by the loop above.
    case CURLE_OPERATION_TIMEDOUT:
      throw EIdConnectTimeout("Connect timed out. " + text);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
      throw EIdOSSLConnectError(text);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_PROXY: {
      // Stays 0 when libcurl recorded no system error, so LastError of the exception may be 0 and
      // the text carries the cause.
      long osErrno = 0;
      curl_easy_getinfo(FCurl, CURLINFO_OS_ERRNO, &osErrno);
      throw EIdSocketError(static_cast<int>(osErrno), text);
    }
    default:
      throw EIdException(text);
  }

  // To libcurl a 404 is a successful transfer. The status is judged only here, after the whole
  // reply has arrived and ErrorBody is filled.
  if (t.IsErrorStatus())
    throw EIdHTTPProtocolException(Response.ResponseCode, Response.ResponseText, t.ErrorBody);
}

}  // namespace kzt
