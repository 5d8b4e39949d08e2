// Test-only connection over byte buffers: what the peer sends is appended to
// Input, what the connection writes collects in Output. Used by the unit
// tests, the fuzz target and the benchmarks to drive the real reader and
// writer without a socket. FailAfter makes every transport read or write
// from the given call on fail as a reset socket would, so a test can make each
// I/O call of a scenario fail in turn.
#pragma once

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "core/kztWebSocket_Classes_Indy.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

class TkztWSMemoryConnection : public TkztWSConnection_Base_Indy {
 public:
  explicit TkztWSMemoryConnection(bool AServerSide = true) {
    Transport = trpRFC6455;
    Masked = !AServerSide;
    FServerSide = AServerSide;
    SetEnabled(true);
  }

  // --- The peer's side.
  void Feed(std::span<const uint8_t> ABytes) {
    Input.insert(Input.end(), ABytes.begin(), ABytes.end());
  }
  void Feed(std::initializer_list<uint8_t> ABytes) {
    Input.insert(Input.end(), ABytes.begin(), ABytes.end());
  }
  // Runs the read loop over everything fed; a raised close message is kept.
  void Read() {
    try {
      ReadData(FServerSide);
    } catch (const TkztWSException& e) {
      Errors.push_back(e.Message);
    }
  }
  TBytes TakeOutput() {
    std::lock_guard<std::mutex> lock(FOutputLock);
    TBytes out;
    out.swap(Output);
    return out;
  }
  void ActivatePerMessageDeflate() {
    GetExtensions().SetMode(FServerSide ? appServer : appClient);
    GetExtensions().PerMessage_Deflate().Enabled = true;
    GetExtensions().DecodeExtensions("permessage-deflate");
  }

  TBytes Input;
  size_t InputPos = 0;
  TBytes Output;  // guarded by FOutputLock
  bool Open = true;
  int Drops = 0;
  std::vector<std::string> Errors;
  // Transport reads and writes made so far; the one numbered FailAfter (0:
  // the first) and all later ones raise EIdSocketError. -1: none fails.
  // Atomic: the reader and writers of a test run on several threads.
  std::atomic<int> FailAfter{-1};
  std::atomic<int> IOCalls{0};

  // --- The connection's side.
  std::string GetURL() override { return "/"; }
  bool GetActive() override { return Open; }
  std::string GetIP() override { return "127.0.0.1"; }
  std::string GetLocalIP() override { return "127.0.0.1"; }
  int32_t GetLocalPort() override { return 0; }
  int32_t GetPort() override { return 0; }
  TwsIPVersion GetIPVersion() override { return ipV4; }

  int32_t TransportBytesAvailable() override {
    return Open ? int32_t(std::min<size_t>(Input.size() - InputPos, INT32_MAX)) : 0;
  }
  void ReadTransportBytes(TBytes& ABuffer, int32_t ACount) override {
    CountIOCall();
    const size_t n = std::min<size_t>(size_t(std::max(ACount, 0)), Input.size() - InputPos);
    ABuffer.insert(ABuffer.end(), Input.begin() + InputPos, Input.begin() + InputPos + n);
    InputPos += n;
    RecBytes += int64_t(n);
  }
  void WriteTransportBytes(const TBytes& ABuffer) override {
    if (!Open) throw EIdNotConnected("Not Connected");
    CountIOCall();
    std::lock_guard<std::mutex> lock(FOutputLock);
    Output.insert(Output.end(), ABuffer.begin(), ABuffer.end());
    SendBytes += int64_t(ABuffer.size());
  }
  void WriteTransportLine(const std::string& AText) override {
    const std::string line = AText + "\r\n";
    WriteTransportBytes(TBytes(line.begin(), line.end()));
  }
  void BeginTransportBuffer() override {}
  void FlushTransportBuffer() override {}
  void EndTransportBuffer() override {}

  bool HasTCPConnection() override { return Open; }
  void DisconnectPeer(bool) override {
    SetDisconnected(true);
    Open = false;
    ++Drops;
  }
  void ClearInputBuffer() override { InputPos = Input.size(); }
  void DoHandshake() override {}
  void WriteHTTPResponseStream(std::unique_ptr<TStream>, const std::string&, int32_t,
                               const TStrings*) override {}
  void WriteHTTPStatus(int32_t, const std::string&, const TStrings*) override {}
  void WriteHTTPRedirect(const std::string&, const TStrings*) override {}

 private:
  void CountIOCall() {
    const int call = IOCalls.fetch_add(1);
    const int failAfter = FailAfter.load();
    if (failAfter >= 0 && call >= failAfter) throw EIdSocketError(ECONNRESET);
  }

  bool FServerSide = true;
  std::mutex FOutputLock;
};

}  // namespace kzt
