// A stream that keeps nothing: every write is handed to OnWrite, so a reply
// of any length can be consumed block by block.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/Classes.h"
#include "platform/net/IdGlobal.h"

namespace kzt {

class TIdEventStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* ABuffer, int64_t ACount) override {
    if (OnWrite && ACount > 0) {
      const auto* p = static_cast<const uint8_t*>(ABuffer);
      TIdBytes block(p, p + ACount);
      OnWrite(block);
    }
    return ACount;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  void SetSize(int64_t) override {}

  std::function<void(const TIdBytes& ABuffer)> OnWrite;
};

}  // namespace kzt
