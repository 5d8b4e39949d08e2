// The TCP rungs of the connection and component ladders and the TCP-level
// names of the option groups that components publish.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/kztSocket_Classes.h"
#include "core/kztWebSocket_Codec.h"  // TtcpEOFScanBuffer
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

class TkztTCPConnection_Base : public TkztSocketConnection {
 public:
  // Does nothing here; the connection bound to a TCP connection drops the peer.
  virtual void DisconnectAfterError() {}

  // The last binary message received, made on first use. Connection thread only.
  TMemoryStream& GetMsgBinaryReceived();
  // Frees it (a connection that has ended); connection thread only.
  void ReleaseMsgBinaryReceived() { FMsgBinaryReceived.reset(); }

  void AddTCPEndOfFrame(uint8_t AByte) { TCPEndOfFrame.push_back(AByte); }
  void ClearTCPEndOfFrame() { TCPEndOfFrame.clear(); }

  // Written and read by the connection's own thread.
  std::string MsgReceived;
  std::string MsgException;
  // How the raw-TCP reader looks for the end-of-frame delimiter.
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer = eofScanNone;
  TBytes TCPEndOfFrame;

  // Set by any thread that wants the owner to drop the connection.
  std::atomic<bool> MustDisconnect{false};

 private:
  std::unique_ptr<TMemoryStream> FMsgBinaryReceived;  // connection thread only
};

class TkztTCPConnection : public TkztTCPConnection_Base {};

class TkztTCPComponent_Base : public TkztSocketComponent_Base {};

class TkztTCPKeepAlive : public TkztSocketKeepAlive {};
class TkztTCPLogFile : public TkztSocketLogFile {};
class TkztTCPThrottle : public TkztSocketThrottle {};
class TkztTCPOpenSSL_Options : public TkztSocketOpenSSL_Options {};
class TkztTCPTLS_Options_Base : public TkztSocketTLS_Options_Base {};
class TkztTCPTLS_Options : public TkztSocketTLS_Options {};
class TkztTCPProxy_Options : public TkztSocketProxy_Options {};

class TkztTCPWatchDog_Options {
 public:
  virtual ~TkztTCPWatchDog_Options() = default;
  virtual void Assign(const TkztTCPWatchDog_Options& ASource);

  bool Enabled = false;
  int32_t Interval = 60;  // seconds
  int32_t Attempts = 0;   // 0: no limit on reconnection attempts
};

}  // namespace kzt
