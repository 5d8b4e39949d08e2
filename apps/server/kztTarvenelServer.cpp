// kztTarvenelServer: the WebSocket server program.
//   kztTarvenelServer [--headless] [--port <n>]
// Opens its window, or runs in the terminal with --headless or without a
// display (memo lines on standard output, commands on standard input).
// --port puts <n> into the port box before the form starts the server.
// Messages for the person running it (usage, argument errors, the start-up
// line) go to standard error, so standard output holds the memo lines alone.
#include <charconv>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "apps/kztDemoProgram.h"
#include "apps/server/kztTarvenelServer_Form.h"
#include "server/kztWebSocket_Server.h"

namespace kzt {

namespace {

const char* const kUsage =
    "usage: kztTarvenelServer [--headless] [--port <n>]\n"
    "       kztTarvenelServer --help\n"
    "Starts the demo WebSocket server (port 5422 unless --port says otherwise)\n"
    "and signs in the demo users user-1 to user-4 by Basic credentials.\n"
    "  --headless   run in the terminal instead of a window (also without a\n"
    "               display): the log goes to standard output, one command a\n"
    "               line is read from standard input\n"
    "  --port <n>   the port to listen on, 1 to 65535\n"
    "  --help       print this text and exit\n"
    "Commands in the terminal:\n"
    "  set txtMessage <text>    the message to broadcast\n"
    "  select cboBroadcast <i>  0 all members, 1 Sales, 2 Accounting\n"
    "  click btnBroadcast       broadcast the message\n"
    "  click btnStop            stop listening; click btnStart starts again\n"
    "                           (with the port of set txtPort <n>)\n"
    "  close                    stop the server and exit (so does end of input)\n";

// The addresses the server listens on, as "0.0.0.0:5422 and [::]:5422".
std::string ListeningAddresses(TkztWebSocketHTTPServer& AServer) {
  std::string text;
  TIdSocketHandles& bindings = AServer.GetBindings();
  for (size_t i = 0; i < bindings.Count(); ++i) {
    const TIdSocketHandle& b = bindings[i];
    const bool v6 = b.IPVersion == Id_IPv6;
    std::string ip = b.IP.empty() ? (v6 ? "::" : "0.0.0.0") : b.IP;
    if (v6) ip = "[" + ip + "]";
    const int port = b.Port ? b.Port : AServer.GetPort();
    if (!text.empty()) text += " and ";
    text += ip + ":" + std::to_string(port);
  }
  if (text.empty()) text = "port " + std::to_string(AServer.GetPort());
  return text;
}

}  // namespace

int TarvenelServerMain(int argc, const char* const* argv) {
  const char* port = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
    if (std::strcmp(arg, "--headless") == 0) continue;
    if (std::strcmp(arg, "--port") == 0) {
      if (i + 1 >= argc) {
        std::cerr << "error: --port needs a value\n" << kUsage;
        return 2;
      }
      port = argv[++i];
      // Checked here, so that a bad port is a usage error with a non-zero
      // exit rather than a server that never listens.
      const size_t length = std::strlen(port);
      int value = 0;
      const auto [end, ec] = std::from_chars(port, port + length, value);
      if (length == 0 || ec != std::errc() || end != port + length || value < 1 || value > 65535) {
        std::cerr << "error: --port needs a number from 1 to 65535: " << port << "\n" << kUsage;
        return 2;
      }
      continue;
    }
    std::cerr << "error: unknown argument: " << arg << "\n" << kUsage;
    return 2;
  }
  return RunDemoProgram<TForm16>(
      argc, argv,
      [port](TForm16& form) {
        if (port) form.txtPort->SetText(port);
      },
      // The form's creation has started the server (or reported why it could not) by the
      // time the start-up line runs.
      [](TForm16& form) {
        if (!form.Server->GetActive()) return;
        std::cerr << "kztTarvenelServer: listening on " << ListeningAddresses(*form.Server)
                  << "; type \"close\" or end the input (Ctrl-D) to stop" << std::endl;
      });
}

}  // namespace kzt

int main(int argc, char** argv) {
  try {
    return kzt::TarvenelServerMain(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kztTarvenelServer: " << e.what() << std::endl;
    return 1;
  }
}
