// What a WebSocket client component reported, in order, as text: "connect",
// "disconnect", "t:" and "b:" with a message, "error:" and "exception:" with
// the text.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "tests/support/kztTestWait.h"

namespace kzt::test {

using namespace std::chrono_literals;

// Collects a client's callbacks as text in one ordered list that a test can query while events
// still arrive. The handlers set by Attach append through Add, and the queries work on the copy
// Events returns, so the lock is held only for an append or a copy.
class TRecorder {
 public:
  // The handlers capture this, so the recorder must outlive their last call.
  void Attach(TkztWSClient& AClient) {
    AClient.OnConnect = [this](TkztWSConnection*) { Add("connect"); };
    AClient.OnDisconnect = [this](TkztWSConnection*, int32_t) { Add("disconnect"); };
    AClient.OnMessage = [this](TkztWSConnection*, const std::string& AText) { Add("t:" + AText); };
    AClient.OnBinary = [this](TkztWSConnection*, TMemoryStream& AStream) {
      // The explicit length keeps zero bytes inside the payload.
      Add("b:" +
          std::string(reinterpret_cast<const char*>(AStream.Memory()), size_t(AStream.GetSize())));
    };
    AClient.OnError = [this](TkztWSConnection*, const std::string& AError) {
      Add("error:" + AError);
    };
    AClient.OnException = [this](TkztWSConnection*, Exception& E) {
      Add("exception:" + E.Message);
    };
  }
  void Add(const std::string& AEvent) {
    std::lock_guard<std::mutex> lock(FLock);
    FEvents.push_back(AEvent);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(FLock);
    return FEvents;
  }
  int Count(const std::string& APrefix) {
    int n = 0;
    for (const std::string& e : Events())
      if (e.rfind(APrefix, 0) == 0) ++n;
    return n;
  }
  // The first event with the prefix, without it; empty when none.
  std::string First(const std::string& APrefix) {
    // An event equal to the prefix also gives an empty string; Count tells the two apart.
    for (const std::string& e : Events())
      if (e.rfind(APrefix, 0) == 0) return e.substr(APrefix.size());
    return {};
  }
  // Counts from the start of the recording: after one "connect", waiting for the next takes ACount
  // 2.
  bool WaitFor(const std::string& APrefix, int ACount = 1,
               std::chrono::milliseconds ATimeout = 60s) {
    return WaitUntil([&] { return Count(APrefix) >= ACount; }, ATimeout);
  }
  std::string Dump() {
    std::string out;
    for (const std::string& e : Events()) out += (e.size() > 80 ? e.substr(0, 80) : e) + " | ";
    return out;
  }

 private:
  std::mutex FLock;  // guards FEvents
  std::vector<std::string> FEvents;
};

}  // namespace kzt::test
