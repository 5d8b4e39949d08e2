#include "kztWebSocket_Server.h"

#include <chrono>

#include "IdTCPConnection.h"

namespace kzt {

namespace {
constexpr size_t kKey3Size = 8;
}

TkztWSHandShakeServer::TkztWSHandShakeServer(TIdTCPConnection* AConnection,
                                             TkztHeaderLines AHeaders, int AKeyTimeOutMS) {
  CheckHeaders(AHeaders);
  if (!NeedsKey3()) return;
  TIdIOHandler* io = AConnection ? AConnection->IOHandler.get() : nullptr;
  if (!io) Refuse("WebSocket-Key");
  // A bounded wait: a client that sends its keys but not the bytes must not
  // hold the connection's thread for ever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AKeyTimeOutMS);
  while (io->InputBuffer.Size() < kKey3Size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    if (io->ReadFromSource(false, static_cast<int>(left), false) < 0) break;  // source ended
  }
  if (io->InputBuffer.Size() < kKey3Size) Refuse("WebSocket-Key");
  SetKey3(io->InputBuffer.ExtractToString(kKey3Size));
}

TkztWSHandShakeServer::TkztWSHandShakeServer(TkztHeaderLines AHeaders,
                                             std::string_view AFollowing) {
  CheckHeaders(AHeaders);
  if (!NeedsKey3()) return;
  if (AFollowing.size() < kKey3Size) Refuse("WebSocket-Key");
  SetKey3(AFollowing.substr(0, kKey3Size));
}

void TkztWSHandShakeServer::CheckHeaders(TkztHeaderLines AHeaders) {
  ParseHeaderLines(AHeaders, true);
  // An empty key line is no key: no answer could be computed from it.
  if (Key.empty() && Key1.empty() && Key2.empty()) Refuse("WebSocket-Key");
}

void TkztWSHandShakeServer::SetKey3(std::string_view ABytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  Key3.clear();
  for (unsigned char c : ABytes) {
    Key3 += kHex[c >> 4];
    Key3 += kHex[c & 15];
  }
}

}  // namespace kzt
