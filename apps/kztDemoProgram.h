// What the demo programs share once their arguments are read: the form runs
// in its window, or in the terminal with --headless or without a display.
// Include only from a program's main unit: KZT_HAVE_FLTK is set per program.
#pragma once

#include <functional>
#include <utility>

#include "platform/Forms.h"
#include "platform/FormsTerminal.h"
#include "platform/MainThread.h"
#ifdef KZT_HAVE_FLTK
#include "platform/forms/FormsFltk.h"
#endif

namespace kzt {

// Runs AForm until it closes; returns the program's exit code. In the
// terminal, AReady runs on the view's first pass, after the form's creation
// and once commands are read (it is dropped if the form is gone before it
// runs), so that it can tell the person at the terminal what to type. The
// main-thread dispatcher must be installed on the calling thread.
inline int RunDemoForm(TForm& AForm, [[maybe_unused]] int argc,
                       [[maybe_unused]] const char* const* argv, TThreadMethod AReady) {
#ifdef KZT_HAVE_FLTK
  const bool terminal = UseTerminalView(argc, argv);
#else
  const bool terminal = true;
#endif
  TAliveToken alive = NewAliveToken();
  if (terminal) MainThread::Queue(std::move(AReady), alive);
  int result = 0;
#ifdef KZT_HAVE_FLTK
  result = RunForm(AForm, argc, argv);
#else
  RunFormTerminal(AForm);
#endif
  alive.reset();
  return result;
}

// The whole life of a demo program's form: the main-thread dispatcher is
// installed, the form made, ASetUp (when given) prepares it before it is
// created, it runs as RunDemoForm runs it with AReady, and the dispatcher
// is shut down after the form is gone.
template <class TDemoForm>
int RunDemoProgram(int argc, const char* const* argv, const std::function<void(TDemoForm&)>& ASetUp,
                   const std::function<void(TDemoForm&)>& AReady) {
  MainThread::Install();
  int result = 0;
  {
    TDemoForm form;
    if (ASetUp) ASetUp(form);
    result = RunDemoForm(form, argc, argv, [&form, AReady] { AReady(form); });
  }
  MainThread::Shutdown();
  return result;
}

}  // namespace kzt
