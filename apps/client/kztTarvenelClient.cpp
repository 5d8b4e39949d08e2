// kztTarvenelClient [--headless]: the demo client program.
#include <exception>
#include <iostream>

#include "platform/MainThread.h"
#include "apps/client/kztTarvenelClient_Form.h"
#ifdef KZT_HAVE_FLTK
#include "platform/forms/FormsFltk.h"
#else
#include "platform/FormsTerminal.h"
#endif

namespace kzt {

int TarvenelClientMain(int argc, const char* const* argv) {
  MainThread::Install();
  int result = 0;
  {
    TForm16 form;
#ifdef KZT_HAVE_FLTK
    result = RunForm(form, argc, argv);
#else
    (void)argc;
    (void)argv;
    RunFormTerminal(form);
#endif
  }
  MainThread::Shutdown();
  return result;
}

}  // namespace kzt

int main(int argc, char** argv) {
  try {
    return kzt::TarvenelClientMain(argc, argv);
  } catch (const std::exception& E) {
    std::cerr << "kztTarvenelClient: " << E.what() << std::endl;
    return 1;
  }
}
