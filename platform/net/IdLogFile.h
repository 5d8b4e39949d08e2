// Traffic log intercepts: a connection intercept that writes every byte it
// sees, and every status change, as text lines to a file; and a server
// intercept that gives each accepted connection such an intercept writing
// into the server's one file.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/SysUtils.h"
#include "platform/net/IdGlobal.h"
#include "platform/net/IdIOHandler.h"

namespace kzt {

class TIdTCPConnection;

// The date-time text that stamps log lines.
std::string IdLogDateTimeText(TDateTime ADateTime);
// AData with its line breaks written as <EOL> (CR LF), <CR> and <LF>, so data
// never starts a line of the log.
std::string IdLogEscapeLineBreaks(std::string_view AData);
// AData with the secrets of HTTP traffic written as "[redacted]": the
// credentials of Authorization and Proxy-Authorization lines (the scheme
// stays), and the values of the parameters password, client_secret,
// access_token, refresh_token and id_token in queries, forms and JSON. A
// secret cut by the end of AData is redacted up to that end.
std::string IdLogRedactSecrets(std::string_view AData);

// An append-only text file shared by everything that writes one log. Each
// Write goes out whole under the lock, so lines from different threads never
// interleave; nothing is buffered here, so memory does not grow with the log.
class TIdLogFileSink {
 public:
  TIdLogFileSink() = default;
  TIdLogFileSink(const TIdLogFileSink&) = delete;
  TIdLogFileSink& operator=(const TIdLogFileSink&) = delete;
  ~TIdLogFileSink();

  // Opens (creating when missing) for appending; raises EFOpenError with the
  // system's reason when the file cannot be opened. Closes a file already open.
  void Open(const std::string& AFileName);
  void Close();
  bool IsOpen() const;
  // False when no file is open or the write failed. A log that cannot be
  // written must not break the traffic it watches, so this never raises.
  bool Write(const std::string& AText);

 private:
  mutable std::mutex FLock;  // guards FHandle and every write through it
  int FHandle = -1;
};

// A connection intercept that turns the traffic into log lines. Bytes pass
// on to the next link unchanged whether the log is active or not.
class TIdLogBase : public TIdConnectionIntercept {
 public:
  bool GetActive() const { return FActive.load(std::memory_order_acquire); }
  // True opens the log (which may raise; the log then stays inactive),
  // False closes it.
  void SetActive(bool AValue);

  // Set before the log is used.
  bool LogTime = true;      // stamp lines with the date and time
  bool ReplaceCRLF = true;  // write line breaks in data as <EOL>, <CR>, <LF>

  void Connect(TIdTCPConnection* AConnection) override;
  void Disconnect() override;
  void Receive(TIdBytes& ABuffer) override;
  void Send(TIdBytes& ABuffer) override;

  // Line writers: AText is the stamp, AData the data or status text.
  virtual void LogStatus(const std::string& AText) = 0;
  virtual void LogReceivedData(const std::string& AText, const std::string& AData) = 0;
  virtual void LogSentData(const std::string& AText, const std::string& AData) = 0;

 protected:
  virtual void Open() {}
  virtual void Close() {}
  // The stamp of a line written now: the date-time text, or empty without LogTime.
  std::string Stamp() const;
  std::string DataText(const TIdBytes& ABuffer) const;

 private:
  std::mutex FActiveLock;  // serialises SetActive
  std::atomic<bool> FActive{false};
};

// The log intercept of one connection, writing "Recv ", "Sent " and "Stat "
// lines to Filename.
class TIdLogFile : public TIdLogBase {
 public:
  ~TIdLogFile() override;

  std::string Filename;  // set before the log is made active

  void LogStatus(const std::string& AText) override;
  void LogReceivedData(const std::string& AText, const std::string& AData) override;
  void LogSentData(const std::string& AText, const std::string& AData) override;
  // Every line goes to the file through here.
  virtual void LogWriteString(const std::string& AText);

 protected:
  void Open() override;
  void Close() override;

 private:
  TIdLogFileSink FFile;
};

class TIdServerInterceptLogFileConnection;

// The log of a server: one file for all its connections. Accept gives each
// accepted connection a TIdServerInterceptLogFileConnection writing into it.
class TIdServerInterceptLogFile : public TIdServerIntercept {
 public:
  TIdServerInterceptLogFile();
  ~TIdServerInterceptLogFile() override;

  std::string Filename;  // set before the log is made active
  bool LogTime = true;
  bool ReplaceCRLF = true;

  bool GetActive() const { return FActive.load(std::memory_order_acquire); }
  // True opens the file (which may raise; the log then stays inactive).
  void SetActive(bool AValue);

  std::shared_ptr<TIdConnectionIntercept> Accept(TIdTCPConnection* AConnection) override;
  // Writes a whole line into the server's file.
  void LogWriteString(const std::string& AText);

 private:
  friend class TIdServerInterceptLogFileConnection;
  std::mutex FActiveLock;  // serialises SetActive
  std::atomic<bool> FActive{false};
  // Shared with the connection intercepts, which may outlive this object.
  std::shared_ptr<TIdLogFileSink> FFile;
};

// The log intercept of one accepted connection: its lines start with the
// connection's identifier (peer address and port) and go to the server's file.
class TIdServerInterceptLogFileConnection : public TIdLogBase {
 public:
  TIdServerInterceptLogFileConnection(TIdServerInterceptLogFile& AServerLog,
                                      TIdTCPConnection* AConnection);

  // "address:port" of the peer.
  const std::string& ConnectionID() const { return FConnectionID; }

  void LogStatus(const std::string& AText) override;
  void LogReceivedData(const std::string& AText, const std::string& AData) override;
  void LogSentData(const std::string& AText, const std::string& AData) override;
  // A whole line into the server's file.
  void LogWriteString(const std::string& AText);

 private:
  std::shared_ptr<TIdLogFileSink> FFile;
  std::string FConnectionID;  // set at construction, read-only afterwards
};

}  // namespace kzt
