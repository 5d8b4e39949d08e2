// The TCP rungs of the connection and component ladders and the TCP-level
// names of the option groups that components publish.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

  // A copy of the last binary message delivered; any thread. The binary
  // event itself hands the message over as its argument.
  TBytes GetMsgBinaryReceived() const;
  // Keeps AStream's bytes as the last binary message, taking them over
  // without a copy (AStream is left empty).
  void KeepMsgBinaryReceived(TMemoryStream& AStream);
  // Frees it (a connection that has ended).
  void ReleaseMsgBinaryReceived();

  void AddTCPEndOfFrame(uint8_t AByte) { TCPEndOfFrame.push_back(AByte); }
  void ClearTCPEndOfFrame() { TCPEndOfFrame.clear(); }

  // Written and read by the connection's own thread.
  std::string MsgReceived;
  // The last exception text reported for this connection; any thread.
  TkztLockedValue<std::string> MsgException;
  // How the raw-TCP reader looks for the end-of-frame delimiter.
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer = eofScanNone;
  TBytes TCPEndOfFrame;

  // Set by any thread that wants the owner to drop the connection.
  std::atomic<bool> MustDisconnect{false};

 private:
  mutable std::mutex FMsgBinaryLock;
  std::unique_ptr<TMemoryStream> FMsgBinaryReceived;  // guarded by FMsgBinaryLock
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
