// The client's reader of WebSocket over HTTP/2 over any bytes: the frames
// taken apart one after the other as the tunnel does (at most 16384 bytes of
// payload each), every payload read as SETTINGS, as DATA and as HEADERS (by
// the answer reader and by the HPACK decoder the client uses).
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/kztHTTP2_HPACK.h"
#include "core/kztWebSocket_RFC8441AnswerReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace kzt;
  std::span<const uint8_t> bytes(AData, ASize);
  TkztHTTP2_HPACK decoder;
  while (const auto head = kztRFC8441ReadFrameHead(bytes)) {
    if (head->Length > 16384 || bytes.size() < kztRFC8441FrameHeadSize + head->Length) break;
    const auto payload = bytes.subspan(kztRFC8441FrameHeadSize, head->Length);
    bytes = bytes.subspan(kztRFC8441FrameHeadSize + head->Length);
    (void)kztRFC8441ConnectEnabled(payload);
    (void)kztRFC8441Settings(payload);
    if (const auto data = kztRFC8441DataPayload(payload, head->Flags))
      (void)(data->size() <= payload.size());
    if (const auto fields = kztRFC8441HeaderFields(payload, head->Flags))
      for (const auto& [name, value] : *fields) (void)(name.size() + value.size());
    if (const auto block = kztRFC8441HeaderBlock(payload, head->Flags)) {
      const TBytes copy(block->begin(), block->end());
      std::vector<TkztHTTP2_TableEntry> fields;
      try {
        decoder.DecodeFields(copy, 0, int(copy.size()), fields);
      } catch (const std::exception&) {
        // Undecodable blocks fail the handshake; the decoder's state is not reused then.
        return 0;
      }
    }
  }
  return 0;
}
