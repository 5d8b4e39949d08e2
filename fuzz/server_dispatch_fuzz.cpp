// The first bytes of a connection as the server's dispatcher sees them: the
// request-head finder, the request classifiers in the dispatcher's order, and
// for an upgrade the opening-request checks, the subprotocol choice, the
// origin check and the extension negotiation of the handshake answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Helpers.h"
#include "server/kztWebSocket_Server.h"

using namespace kzt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read-buffer limit, so heads cut by it are reached too.
  const size_t limit = 16 + size_t(data[0]) * 8;
  std::string_view buffer(reinterpret_cast<const char*>(data + 1), size - 1);

  TkztRequestHead head = kztFindRequestHead(buffer, limit);
  if (!head.Complete) {
    if (head.Size != 0) __builtin_trap();
    return 0;
  }
  if (head.Size > buffer.size() || head.Text.size() > head.Size ||
      head.Text.data() != buffer.data())
    __builtin_trap();

  // What the event engine waits for behind the head is bounded by its limit.
  if (kztBytesDueAfterHead(head.Text, int64_t(limit)) > limit) __builtin_trap();
  // A head cut at its limit is exactly the limit long; its header lines are
  // never more than its line breaks.
  if (head.Truncated && head.Size < limit) __builtin_trap();
  if (kztHeadHeaderLines(head.Text) > size_t(std::count(head.Text.begin(), head.Text.end(), '\n')))
    __builtin_trap();

  const std::vector<std::string> lines = kztSplitHeaderLines(head.Text);
  const std::string_view following = buffer.substr(head.Size);
  if (kztIsWebSocketRequest(lines)) {
    try {
      TkztWSHandShakeServer request(lines, following);
      if (request.NeedsKey3() && request.Key3.size() != 16) __builtin_trap();
      if (request.NeedsKey3())
        (void)TkztWSHandshake::Hixie76Answer(request.Key1, request.Key2, request.Key3);
    } catch (const TkztWSException&) {
    }
    // The whole answer, up to the write that a connection without a socket refuses.
    auto connection = std::make_shared<TkztWSConnectionServer>();
    connection->RequestLines = lines;
    connection->Protocol = "chat, superchat,kzt.broker";
    connection->ServerOriginsAllowed = "https://*.example.org,http://localhost:*";
    connection->GetExtensions().SetMode(appServer);
    connection->GetExtensions().PerMessage_Deflate().Enabled = true;
    connection->GetExtensions().DeflateFrame().Enabled = true;
    try {
      connection->DoHandshake();
      __builtin_trap();  // there is no socket to write the answer to
    } catch (const Exception&) {
      // Refusals of the request (an unparsable extension parameter included)
      // and the write that has no socket; the dispatcher reports them and
      // drops the peer.
    }
    const TStringList& answer = connection->GetHeadersResponse();
    for (int i = 0; i < answer.Count(); ++i)
      if (answer[i].find_first_of("\r\n") != std::string::npos) __builtin_trap();
    (void)connection->GetURL();
    return 0;
  }
  (void)kztIsRequestAuthSession(lines);
  (void)kztIsXHRRequest(lines);
  (void)kztIsProtocolRequest(lines);
  (void)kztIsHTTP2Preface(buffer);
  (void)kztIsFlashPolicyRequest(lines);
  (void)kztIsEventStreamRequest(lines);
  (void)kztIsHTTP1Request(lines);
  return 0;
}
