// Traffic log files of the components: the log option, and the intercepts
// that write raw traffic plus decoded WebSocket frames. Every file write holds
// a lock, since the connection threads of a server share one file and a
// client's reader and writers share its log.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/kztTCP_Classes.h"
#include "core/kztWebSocket_Codec.h"
#include "platform/net/IdLogFile.h"

namespace kzt {

class TStream;

// The LogFile option of the WebSocket components.
class TkztWSLogFile : public TkztTCPLogFile {
 public:
  void Assign(const TkztSocketLogFile& ASource) override;

  // Server: log the decoded payload of received messages; client: log the
  // payload of sent frames in place of their masked bytes.
  bool UnMaskFrames = true;
};

// The name an opcode has in the log lines ("text", "binary", ...; "none" for
// any value without one).
const char* kztOpcodeLogName(TOpcode AOpcode);

class TkztIdLogFileBase : public TIdLogFile {
 public:
  void LogWriteString(const std::string& AText) override;

  // Through the raw line writers, stamped with the date and time.
  virtual void LogSendString(const std::string& AText);
  virtual void LogSendDecodedString(const std::string& AText);
  virtual void LogRecvString(const std::string& AText);
  virtual void LogRecvDecodedString(const std::string& AText);

 private:
  std::mutex FLock;  // held around every file write
};

class TkztIdLogFileClient : public TkztIdLogFileBase {};

class TkztIdLogFileServer : public TIdServerInterceptLogFile {};

// The client's log: while a frame is written (SentData False) its raw,
// masked bytes stay out of the file when UnMaskFrames is on; the connection
// writes the decoded line in their place.
class TkztWSIdLogFileClient : public TkztIdLogFileClient {
 public:
  void Send(TIdBytes& ABuffer) override;

  std::atomic<bool> SentData{true};
  std::atomic<bool> UnMaskFrames{false};
};

class TkztWSIdLogFileServer : public TkztIdLogFileServer {
 public:
  // A TkztWSIdLogFileServerConnection with this log's settings, active.
  std::shared_ptr<TIdConnectionIntercept> Accept(TIdTCPConnection* AConnection) override;

  std::atomic<bool> UnMaskFrames{false};
};

// One accepted connection's log; decoded received frames go into the
// server's file with the connection's identifier.
class TkztWSIdLogFileServerConnection : public TIdServerInterceptLogFileConnection {
 public:
  using TIdServerInterceptLogFileConnection::TIdServerInterceptLogFileConnection;

  void LogRecvDecodedString(const std::string& AText);

  std::atomic<bool> UnMaskFrames{false};
};

// The log that a component's LogFile option asks for: an active log of class
// T (the client's or the server's) writing to the option's file, or nullptr
// when the option is off. Raises when the file cannot be opened.
template <class T>
std::shared_ptr<T> kztOpenWSLogFile(const TkztWSLogFile& AOptions) {
  if (!AOptions.Enabled) return nullptr;
  auto log = std::make_shared<T>();
  log->Filename = AOptions.FileName;
  log->UnMaskFrames.store(AOptions.UnMaskFrames);
  log->SetActive(true);
  return log;
}

// What a connection's log hooks do with the intercept chain of its IO
// handler (AIntercept, may be null). Each acts only on a log intercept of
// exactly the named class, wherever it stands in the chain.
//
// A delivered frame on the server: "[name] payload" as a decoded Recv line
// when UnMaskFrames; the stream is rewound.
void kztLogReceivedFrame(TIdConnectionIntercept* AIntercept, TOpcode AOpcode, TStream& AStream);
// A written frame on the client: "[name] payload" as a decoded Sent line
// when UnMaskFrames; a stream is read whole from its start and its position
// kept. AFragment does not change the line.
void kztLogSentTextFrame(TIdConnectionIntercept* AIntercept, TOpcode AOpcode,
                         const std::string& AText, bool AFragment);
void kztLogSentStreamFrame(TIdConnectionIntercept* AIntercept, TOpcode AOpcode, TStream& AStream,
                           bool AFragment);
// Around a frame write on the client: False before, True after.
void kztSetLogSentData(TIdConnectionIntercept* AIntercept, bool ASentData);

}  // namespace kzt
