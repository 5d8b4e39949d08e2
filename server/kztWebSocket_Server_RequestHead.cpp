// Finding the end of a request head in the bytes received so far (HTTP/1.x,
// the HTTP/2 preface, the Flash policy request), with a size limit.
#include "server/kztWebSocket_Server_RequestHead.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Helpers.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHeaderList.h"
#include "platform/net/IdSocketOptions.h"
#include "platform/net/IdTCPConnection.h"

namespace kzt {

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kFlashPolicy = "<policy-file-request/>";

bool IsPrefixOf(std::string_view AShort, std::string_view ALong) {
  return AShort.size() <= ALong.size() && ALong.substr(0, AShort.size()) == AShort;
}

// A request line is a method token of upper-case letters, a blank, then
// printable text; these bytes can still be (the start of) one.
bool CouldBeRequestLine(std::string_view ALine) {
  size_t i = 0;
  while (i < ALine.size() && ALine[i] >= 'A' && ALine[i] <= 'Z') ++i;
  if (i == ALine.size()) return true;  // the method may still be arriving
  if (i == 0 || ALine[i] != ' ') return false;
  for (++i; i < ALine.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(ALine[i]);
    if (c < 0x20 && c != '\t' && c != '\r') return false;
    if (c == 0x7F) return false;
  }
  return true;
}

}  // namespace

size_t kztBytesDueAfterHead(std::string_view AHeadText, int64_t AMaxBody) {
  constexpr size_t kKey3Size = 8;  // the Hixie-76 key bytes after the head
  size_t due = 0;
  size_t pos = AHeadText.find('\n');
  while (pos != std::string_view::npos) {
    const size_t start = pos + 1;
    pos = AHeadText.find('\n', start);
    std::string_view line =
        AHeadText.substr(start, pos == std::string_view::npos ? pos : pos - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (SameText(name, "Sec-WebSocket-Key1")) return kKey3Size;
    if (SameText(name, "Content-Length")) {
      if (value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
      const int64_t length = std::stoll(std::string(value));
      due = length <= AMaxBody ? static_cast<size_t>(length) : 0;
    }
  }
  return due;
}

size_t kztHeadHeaderLines(std::string_view AHeadText) {
  size_t lines = 0;
  size_t pos = AHeadText.find('\n');
  while (pos != std::string_view::npos) {
    const size_t start = pos + 1;
    pos = AHeadText.find('\n', start);
    const size_t end = pos == std::string_view::npos ? AHeadText.size() : pos;
    if (end > start && !(end == start + 1 && AHeadText[start] == '\r')) ++lines;
  }
  return lines;
}

TkztRequestHead kztFindRequestHead(std::string_view ABuffer, size_t ALimit) {
  TkztRequestHead head;
  if (ABuffer.empty()) return head;
  auto whole = [&](size_t ASize, size_t ATextSize) {
    head.Complete = true;
    head.Size = ASize;
    head.Text = ABuffer.substr(0, ATextSize);
    return head;
  };
  const size_t limit = std::max<size_t>(ALimit, 1);

  if (IsPrefixOf(ABuffer.substr(0, kH2Preface.size()), kH2Preface)) {
    if (ABuffer.size() >= kH2Preface.size()) return whole(kH2Preface.size(), kH2Preface.size());
    return head;
  }
  if (IsPrefixOf(ABuffer.substr(0, kFlashPolicy.size()), kFlashPolicy)) {
    size_t nul = ABuffer.find('\0');
    if (nul != std::string_view::npos) return whole(nul + 1, nul);
    if (ABuffer.size() >= limit) {
      whole(ABuffer.size(), ABuffer.size());
      head.Truncated = true;
    }
    return head;
  }

  // The blank line: CR LF CR LF, or bare LFs as some clients send them.
  size_t scan = std::min(ABuffer.size(), limit);
  for (size_t pos = ABuffer.find('\n'); pos != std::string_view::npos && pos < scan;
       pos = ABuffer.find('\n', pos + 1)) {
    size_t next = pos + 1;
    if (next < ABuffer.size() && ABuffer[next] == '\n') return whole(next + 1, next + 1);
    if (next + 1 < ABuffer.size() && ABuffer[next] == '\r' && ABuffer[next + 1] == '\n')
      return whole(next + 2, next + 2);
  }

  size_t eol = ABuffer.find('\n');
  std::string_view first = ABuffer.substr(0, std::min(eol, ABuffer.size()));
  if (!CouldBeRequestLine(first)) return whole(ABuffer.size(), ABuffer.size());
  if (eol != std::string_view::npos) {
    std::string_view line = first;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A whole first line that is no HTTP/1 request line opens some other protocol.
    if (line.find(" HTTP/1.") == std::string_view::npos)
      return whole(ABuffer.size(), ABuffer.size());
  }
  if (ABuffer.size() >= limit) {
    whole(ABuffer.size(), ABuffer.size());
    head.Truncated = true;
  }
  return head;
}

}  // namespace kzt
