// The client's reader of an HTTP/2 answer to the extended CONNECT, over any
// bytes: a frame head, then its payload read as SETTINGS and as HEADERS.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/kztWebSocket_RFC8441AnswerReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::span<const uint8_t> bytes(AData, ASize);
  const auto head = kzt::kztRFC8441ReadFrameHead(bytes);
  if (!head) return 0;
  const auto payload = bytes.subspan(kzt::kztRFC8441FrameHeadSize);
  (void)kzt::kztRFC8441ConnectEnabled(payload);
  if (const auto fields = kzt::kztRFC8441HeaderFields(payload, head->Flags))
    for (const auto& [name, value] : *fields) (void)(name.size() + value.size());
  return 0;
}
