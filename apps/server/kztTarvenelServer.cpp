// kztTarvenelServer: the WebSocket server program.
//   kztTarvenelServer [--headless] [--port <n>]
// Opens its window, or runs in the terminal with --headless or without a
// display (memo lines on standard output, commands on standard input).
// --port puts <n> into the port box before the form starts the server.
#include <cstring>
#include <exception>
#include <iostream>

#include "platform/MainThread.h"
#include "apps/server/kztTarvenelServer_Form.h"
#ifdef KZT_HAVE_FLTK
#include "platform/forms/FormsFltk.h"
#else
#include "platform/FormsTerminal.h"
#endif

namespace kzt {

int TarvenelServerMain(int argc, const char* const* argv) {
  const char* port = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") != 0) continue;
    if (i + 1 >= argc) {
      std::cerr << "kztTarvenelServer: --port needs a value" << std::endl;
      return 2;
    }
    port = argv[++i];
  }
  MainThread::Install();
  int result = 0;
  {
    TForm16 form;
    if (port) form.txtPort->SetText(port);
#ifdef KZT_HAVE_FLTK
    result = RunForm(form, argc, argv);
#else
    RunFormTerminal(form);
#endif
  }
  MainThread::Shutdown();
  return result;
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
