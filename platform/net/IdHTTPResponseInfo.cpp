/*
 * Turns the properties a handler has set into the bytes of one HTTP/1.1 answer. WriteHeader asks
 * HeaderText for the head, and HeaderText first runs SetHeaders, which settles status, content and
 * length and writes several of them back into the properties. FLength links the two halves: the
 * head announces it and WriteContent sends by it. The head must therefore come first, and the
 * content must stay unchanged in between; before SetHeaders has run FLength is 0 and WriteContent
 * sends nothing.
 */
#include "platform/net/IdHTTPResponseInfo.h"

#include <algorithm>
#include <ctime>

#include "platform/Classes.h"
#include "platform/net/IdHTTPRequestInfo.h"

namespace kzt {

namespace {

bool IsHeaderName(std::string_view S) {
  if (S.empty()) return false;
  for (unsigned char c : S)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

// Drops the bytes that could end a header line early.
std::string HeaderSafe(std::string_view S) {
  std::string out;
  out.reserve(S.size());
  for (char c : S)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

// A bad name drops the whole line, while a bad value is only cleaned: "a\r\nX: b" goes out as "aX:
// b", still within one line.
void AppendLine(std::string& AOut, std::string_view AName, std::string_view AValue) {
  if (!IsHeaderName(AName)) return;
  AOut += AName;
  AOut += ": ";
  AOut += HeaderSafe(AValue);
  AOut += "\r\n";
}

// The view points into the calling thread's buffer, which a later call on that thread may
// overwrite, so it must not be kept.
std::string_view HTTPDateNow() {
  // Formatted once a second on each thread: an answer's date changes no
  // more often, and every answer carries one.
  thread_local std::time_t last = -1;
  thread_local char buf[64];
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  // A view of the thread's own text: copied once, into the header list.
  return buf;
}

bool IsFramingHeader(std::string_view AName) {
  return IdSameText(AName, "Content-Length") || IdSameText(AName, "Transfer-Encoding") ||
         IdSameText(AName, "Connection");
}

}  // namespace

// Defined here, where TStream is a complete type: the header only forward-declares it, and the
// unique_ptr member needs the full type to delete the stream.
TIdHTTPResponseInfo::TIdHTTPResponseInfo() = default;
TIdHTTPResponseInfo::~TIdHTTPResponseInfo() = default;

void TIdHTTPResponseInfo::Redirect(std::string_view AURL) {
  ResponseNo = 302;
  // An earlier text would otherwise go out with the 302; empty, it lets SetHeaders look up the
  // phrase.
  ResponseText.clear();
  Location = std::string(AURL);
}

bool TIdHTTPResponseInfo::BodyAllowed() const {
  return !(ResponseNo < 200 || ResponseNo == 204 || ResponseNo == 304);
}

void TIdHTTPResponseInfo::SetHeaders() {
  // Comes before the phrase lookup so that a realm set on a 200 answer gives the phrase of 401.
  if (!AuthRealm.empty()) ResponseNo = 401;
  if (ResponseText.empty()) ResponseText = std::string(IdHTTPReasonPhrase(ResponseNo));
  bool hasContent = !ContentText.empty() || ContentStream != nullptr;
  // Covers redirects too, and HEAD answers, whose length then is that of this page. It must run
  // before the length is computed below.
  if (!hasContent && ResponseNo >= 300 && BodyAllowed()) {
    ContentText = "<HTML><BODY><B>" + std::to_string(ResponseNo) + " " + HeaderSafe(ResponseText) +
                  "</B></BODY></HTML>";
    ContentType = "text/html";
    hasContent = true;
  }

  FLength = 0;
  if (!BodyAllowed()) {
    FLength = 0;
  } else if (!ContentText.empty()) {
    FLength = static_cast<int64_t>(ContentText.size());
  } else if (ContentStream) {
    // Counts from the current position: a stream of 100 bytes standing at 10 announces 90. A
    // position past the end gives 0.
    FLength = std::max<int64_t>(0, ContentStream->GetSize() - ContentStream->GetPosition());
  } else if (!SendBody && ContentLength >= 0) {
    FLength = ContentLength;  // a HEAD answer that states the size of its GET twin
  }
  ContentLength = FLength;

  RawHeaders.Clear();
  // Server, Date, type, length, connection and a few more: one allocation.
  RawHeaders.Reserve(8);
  if (!ServerSoftware.empty()) RawHeaders.AddValue("Server", ServerSoftware);
  RawHeaders.AddValue("Date", HTTPDateNow());
  if (hasContent || !ContentType.empty()) {
    const std::string_view type =
        ContentType.empty() ? std::string_view("text/html") : std::string_view(ContentType);
    // An empty type becomes "text/html; charset=utf-8", but "image/png" without a CharSet stays as
    // it is.
    if (type.find("charset=") == std::string_view::npos &&
        (ContentType.empty() || !CharSet.empty())) {
      // Made in one piece: one allocation for the list's copy alone.
      const std::string_view charset = CharSet.empty() ? std::string_view("utf-8") : CharSet;
      thread_local std::string full;
      full.assign(type).append("; charset=").append(charset);
      RawHeaders.AddValue("Content-Type", full);
      // The buffer lives as long as the thread, so one very long type must not keep its memory.
      if (full.capacity() > 1024) std::string().swap(full);
    } else {
      RawHeaders.AddValue("Content-Type", type);
    }
  }
  if (BodyAllowed()) RawHeaders.AddValue("Content-Length", std::to_string(FLength));
  if (!Location.empty()) RawHeaders.AddValue("Location", Location);
  if (!AuthRealm.empty()) {
    // The realm is sent between quotes, where a quote or backslash would end or alter it.
    std::string realm;
    for (char c : AuthRealm)
      if (c != '"' && c != '\\') realm += c;
    RawHeaders.AddValue("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
  }
  RawHeaders.AddValue("Connection", CloseConnection ? "close" : "keep-alive");
}

std::string TIdHTTPResponseInfo::HeaderText() {
  SetHeaders();
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(ResponseNo);
  out += ' ';
  out += HeaderSafe(ResponseText);
  out += "\r\n";
  for (const auto& h : RawHeaders) AppendLine(out, h.Name, h.Value);
  for (const auto& h : CustomHeaders)
    if (!IsFramingHeader(h.Name)) AppendLine(out, h.Name, h.Value);
  for (const TIdCookie& c : Cookies) {
    std::string text = c.ServerCookie();
    if (!text.empty()) AppendLine(out, "Set-Cookie", text);
  }
  out += "\r\n";
  return out;
}

void TIdHTTPResponseInfo::WriteHeader() {
  if (FHeaderWritten) return;
  std::string head = HeaderText();
  // Set before the write, so that a Sink that throws does not lead to a second head on the next
  // call.
  FHeaderWritten = true;
  if (Sink) Sink(head);
}

bool TIdHTTPResponseInfo::WriteContent() {
  if (!SendBody || !BodyAllowed() || FLength == 0 || !Sink) return true;
  if (!ContentText.empty()) {
    Sink(ContentText);
    return true;
  }
  if (!ContentStream) return true;
  char buf[64 * 1024];
  int64_t left = FLength;
  while (left > 0) {
    // Asks for no more than what is left, so a stream that has grown cannot overrun the announced
    // length. With full reads, 150000 bytes go as 65536, 65536 and 18928.
    int64_t got = ContentStream->Read(buf, std::min<int64_t>(left, sizeof buf));
    if (got <= 0) return false;
    Sink(std::string_view(buf, static_cast<size_t>(got)));
    left -= got;
  }
  return true;
}

}  // namespace kzt
