// kztTarvenelClient [--headless]: the demo client program.
// Messages for the person running it (usage, argument errors, the ready line)
// go to standard error, so standard output holds the log lines alone.
#include <cstring>
#include <exception>
#include <iostream>

#include "apps/client/kztTarvenelClient_Form.h"
#include "apps/kztDemoProgram.h"

namespace kzt {

namespace {

const char* const kUsage =
    "usage: kztTarvenelClient [--headless]\n"
    "       kztTarvenelClient --help\n"
    "The demo WebSocket client: connects to the demo server as one of the demo\n"
    "users and logs what the server sends.\n"
    "  --headless   run in the terminal instead of a window (also without a\n"
    "               display): the log goes to standard output, one command a\n"
    "               line is read from standard input\n"
    "  --help       print this text and exit\n"
    "Commands in the terminal:\n"
    "  set txtHost <host>    the server's host (127.0.0.1)\n"
    "  set txtPort <n>       the server's port (5422)\n"
    "  select cboUser <i>    the demo user: 0 to 3 for user-1 to user-4\n"
    "  click btnConnect      connect and sign in\n"
    "  click btnReqInfo      ask the server for the user's record\n"
    "  click btnDisconnect   disconnect\n"
    "  close                 exit (so does end of input)\n";

}  // namespace

// Arguments are read from left to right and the first decisive one settles the outcome: "--help
// --bad" prints the usage and returns 0, while "--bad --help" returns 2. No form or dispatcher
// exists yet at this point, so these early returns have nothing to undo.
int TarvenelClientMain(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
    // Only accepted here, not stored: the whole argv is passed on below, and the choice of view is
    // made from it there.
    if (std::strcmp(arg, "--headless") == 0) continue;
    std::cerr << "error: unknown argument: " << arg << "\n" << kUsage;
    return 2;
  }
  // nullptr means that the form needs no preparation. The ready line reads host and port from the
  // text boxes when it runs, so it shows what a connect would use at that moment.
  return RunDemoProgram<TForm16>(argc, argv, nullptr, [](TForm16& form) {
    std::cerr << "kztTarvenelClient: ready for commands (\"click btnConnect\" connects to "
              << form.txtHost->GetText() << ":" << form.txtPort->GetText()
              << "; --help lists them); type \"close\" or end the input (Ctrl-D) to stop"
              << std::endl;
  });
}

}  // namespace kzt

int main(int argc, char** argv) {
  try {
    return kzt::TarvenelClientMain(argc, argv);
  } catch (const std::exception& E) {
    // Exit code 1 marks a failure while running, as distinct from 2 for a wrong argument.
    std::cerr << "kztTarvenelClient: " << E.what() << std::endl;
    return 1;
  }
}
