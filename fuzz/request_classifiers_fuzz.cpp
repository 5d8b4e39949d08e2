// Random request heads through every classifier and extractor: nothing may
// crash, read out of bounds or raise anything but a conversion error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Helpers.h"
#include "platform/SysUtils.h"

using namespace kzt;

// One input goes whole through the URL, scope and boundary readers and, split once into header
// lines, through the request classifiers and extractors. Results are mostly discarded; traps check
// only the URL parts, content length and WebSocket port.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = kztSplitHeaderLines(input);

  // XOR does not short-circuit, so each classifier runs whatever the others return, and the
  // volatile target keeps the calls from being optimised away.
  volatile bool sink = false;
  sink = kztIsHTTP1Request(lines) ^ kztIsWebSocketRequest(lines) ^ kztIsHTTP2Preface(input) ^
         kztIsFlashPolicyRequest(lines) ^ kztIsEventStreamRequest(lines) ^ kztIsXHRRequest(lines) ^
         kztIsProtocolRequest(lines) ^ kztIsRequestAuthSession(lines) ^ kztIsAuthURL(lines) ^
         kztIsAuthSession(lines) ^ kztHasAuthorization(lines) ^ kztHasBasicAuthorization(lines) ^
         kztRequestLineHasPath(lines, "kzt") ^ kztMatchesRequest(lines, "/kzt/oauth2/", "GET") ^
         kztMatchesRequest(lines, "", "");
  (void)sink;

  std::string out = kztGetGETLine(lines) + kztGetPOSTLine(lines) + kztGetGETPath(lines) +
                    kztGetGETQuery(lines) + kztGetPOSTPath(lines) + kztGetRequestPath(lines) +
                    kztGetRequestQueryString(lines) + kztGetBasicCredentials(lines) +
                    kztGetBearerToken(lines) + kztEncodeScopeURL(input) +
                    kztGetMultipartBoundary(input);
  // Input may split into no lines at all, so the first one is read only behind this test.
  if (!lines.empty()) out += kztGetRequestResource(lines[0]);
  // The boundary reader has already seen the raw input; here it gets a value as the header lookup
  // delivers it.
  if (auto type = kztGetHeaderValue(lines, "Content-Type")) out += kztGetMultipartBoundary(*type);

  std::string protocol, host, port, path, params;
  // A part that is absent stays empty and passes the check below, since searching for an empty
  // string succeeds at position 0.
  kztParseURL(input, &protocol, &host, &port, &path, &params);
  // Everything but a defaulted "/" path is a piece of the URL.
  for (const std::string* part : {&protocol, &host, &port, &params})
    if (input.find(*part) == std::string_view::npos) __builtin_trap();

  try {
    int64_t length = kztGetContentLength(lines);
    // -1 is the lowest result accepted; a length that cannot be converted may raise EConvertError
    // instead.
    if (length < -1) __builtin_trap();
  } catch (const EConvertError&) {
  }
  try {
    // Starting at -1 makes a parser that reports success without setting the port trap too. On a
    // false return the port is not looked at.
    int32_t wsPort = -1;
    bool tls = false;
    if (kztParseWSAddress(input, host, wsPort, tls) && (wsPort < 0 || wsPort > 65535))
      __builtin_trap();
  } catch (const EConvertError&) {
  }
  return 0;
}
