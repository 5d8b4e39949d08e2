// The server side of the WebSocket opening handshake: the request checks fed
// by a TCP connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "kztHTTP_Helpers.h"
#include "kztWebSocket_Server_Base.h"

namespace kzt {

class TIdTCPConnection;

// How long a Hixie-76 request may take to deliver its eight key bytes after
// the head, in milliseconds.
constexpr int kztWSHixie76KeyTimeOutDefault = 5000;

class TkztWSHandShakeServer : public TkztWSHandShakeServer_Base {
 public:
  // Parses and checks the request head. A request carrying both Hixie-76 key
  // lines also needs the eight bytes that follow its head: they are taken
  // from the connection's input buffer, waiting for them up to AKeyTimeOutMS;
  // bytes beyond them stay in the buffer for the frame reader. A request
  // without them is refused like one without a key.
  TkztWSHandShakeServer(TIdTCPConnection* AConnection, TkztHeaderLines AHeaders,
                        int AKeyTimeOutMS = kztWSHixie76KeyTimeOutDefault);
  // The same without I/O: AFollowing holds the bytes received after the head
  // (only the first eight are used, and only by a Hixie-76 request).
  TkztWSHandShakeServer(TkztHeaderLines AHeaders, std::string_view AFollowing);

  // Both Hixie-76 keys are present, so the eight key bytes are needed.
  bool NeedsKey3() const { return !Key1.empty() && !Key2.empty(); }

 private:
  void CheckHeaders(TkztHeaderLines AHeaders);
  void SetKey3(std::string_view ABytes);
};

}  // namespace kzt
