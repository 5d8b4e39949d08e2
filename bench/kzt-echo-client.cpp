// kzt-echo-client URL [--deflate]
// Connects to URL, sends every text and binary message it receives back
// unchanged, and exits with 0 when the link ends after a handshake that
// succeeded, whatever ended it (2 when it never connected, 1 on a usage
// error). It runs the library in its strictest mode: invalid UTF-8 closes
// with 1007 and every protocol error is answered with a close frame.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "client/kztWebSocket_Client.h"

int main(int argc, char** argv) {
  using namespace kzt;
  std::string url;
  bool deflate = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--deflate") == 0)
      deflate = true;
    else if (url.empty())
      url = argv[i];
    else
      url.clear(), i = argc;
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: kzt-echo-client URL [--deflate]\n");
    return 1;
  }
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;      // guarded by lock
  bool connected = false;  // guarded by lock: the handshake succeeded

  TkztWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  client.GetExtensions().PerMessage_Deflate().Enabled = deflate;
  client.GetOptions().ValidateUTF8 = true;
  client.GetOptions().CleanDisconnect = true;
  try {
    client.SetURL(url);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kzt-echo-client: %s\n", e.what());
    return 1;
  }
  client.OnMessage = [](TkztWSConnection* AConnection, const std::string& AText) {
    AConnection->WriteData(AText);
  };
  client.OnBinary = [](TkztWSConnection* AConnection, TMemoryStream& AStream) {
    AConnection->WriteData(AStream);
  };
  client.OnException = [](TkztWSConnection*, Exception& E) {
    std::fprintf(stderr, "kzt-echo-client: %s\n", E.Message.c_str());
  };
  client.OnError = [](TkztWSConnection*, const std::string& AError) {
    std::fprintf(stderr, "kzt-echo-client: %s\n", AError.c_str());
  };
  client.OnConnect = [&](TkztWSConnection*) {
    std::lock_guard<std::mutex> guard(lock);
    connected = true;
  };
  client.OnDisconnect = [&](TkztWSConnection*, int32_t) {
    std::lock_guard<std::mutex> guard(lock);
    ended = true;
    changed.notify_all();
  };
  // Connect reports only whether the link is up when it returns; a link that
  // connected and has already ended counts as connected.
  const bool up = client.Connect(10000);
  {
    std::unique_lock<std::mutex> guard(lock);
    if (up || connected) {
      changed.wait(guard, [&] { return ended; });
      return 0;
    }
  }
  client.Disconnect(5000);
  return 2;
}
