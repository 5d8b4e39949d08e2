// Random request heads, and the bytes after them, through the server's
// opening-request checks: a head is either accepted with values taken from
// it or refused with one of the fixed texts; nothing else may come out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/kztHTTP_Helpers.h"
#include "platform/Classes.h"
#include "server/kztWebSocket_Server.h"

using namespace kzt;

namespace {

// Recognises the refusal texts by exact comparison, so a message with anything added counts as
// unknown. The entry point builds two request objects from the same header lines, one with the
// bytes behind the head and one without. Accepted requests go through the shared value checks,
// refused ones through this function.
bool KnownRefusal(const std::string& AMessage) {
  for (const char* text :
       {"Error Decoding Header: GET", "Error Decoding Header: WebSocket",
        "Error Decoding Header: Upgrade", "Error Decoding Header: WebSocket-Key"})
    if (AMessage == text) return true;
  return false;
}

// Each value must occur unbroken in the input, so one that was altered or joined from pieces
// traps. An absent value is empty and passes.
void CheckAccepted(const TkztWSHandShakeServer_Base& ARequest, std::string_view AInput) {
  for (const std::string* value : {&ARequest.Get, &ARequest.Host, &ARequest.Origin, &ARequest.Key,
                                   &ARequest.Version, &ARequest.Key1, &ARequest.Key2})
    if (AInput.find(*value) == std::string_view::npos) __builtin_trap();
  if (!ARequest.Key3.empty() && ARequest.Key3.size() != 16) __builtin_trap();
  if (ARequest.GetSpecification() == spHixie76 && ARequest.Key1.empty()) __builtin_trap();
  // The empty test has to come first, as front() and back() are undefined on an empty string.
  for (const std::string& protocol : ARequest.GetProtocolList())
    if (protocol.empty() || protocol.front() == ' ' || protocol.back() == ' ') __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t end = input.find("\r\n\r\n");
  // Without a blank line the whole input is the head and nothing follows. For "GET / HTTP/1.1", a
  // blank line and "abc", end is 14 and the following bytes start at 18.
  std::string_view head = input.substr(0, end);
  std::string_view following =
      end == std::string_view::npos ? std::string_view() : input.substr(end + 4);
  const std::vector<std::string> lines = kztSplitHeaderLines(head);

  try {
    TkztWSHandShakeServer request(lines, following);
    // Acceptance needs at least one key of either kind.
    if (request.Key.empty() && request.Key1.empty() && request.Key2.empty()) __builtin_trap();
    if (request.NeedsKey3() && request.Key3.size() != 16) __builtin_trap();
    CheckAccepted(request, input);
  } catch (const TkztWSException& e) {
    // Only TkztWSException is caught; another exception type escapes and ends the run as a
    // failure.
    if (!KnownRefusal(e.Message)) __builtin_trap();
  }

  TStringList list;
  for (const std::string& line : lines) list.Add(line);
  try {
    TkztWSHandShakeServer_Base request(list);
    // This form gets no bytes behind the head, so it must accept only requests with Key and
    // without Key1.
    if (request.Key.empty() || !request.Key1.empty()) __builtin_trap();
    CheckAccepted(request, input);
  } catch (const TkztWSException& e) {
    if (!KnownRefusal(e.Message)) __builtin_trap();
  }
  return 0;
}
