// kzt-echo-client URL [--deflate]
// Connects to URL, sends every text and binary message it receives back
// unchanged, and exits with 0 when the link ends (2 when it could not
// connect, 1 on a usage error).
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
  bool ended = false;  // guarded by lock

  TkztWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  client.GetExtensions().PerMessage_Deflate().Enabled = deflate;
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
  client.OnDisconnect = [&](TkztWSConnection*, int32_t) {
    std::lock_guard<std::mutex> guard(lock);
    ended = true;
    changed.notify_all();
  };
  if (!client.Connect(10000)) {
    client.Disconnect(5000);
    return 2;
  }
  std::unique_lock<std::mutex> guard(lock);
  changed.wait(guard, [&] { return ended; });
  return 0;
}
