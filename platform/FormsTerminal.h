// The line-driven view of a form, for machines without a display and for
// scripted runs: memo lines go to the output as they are added; each input
// line acts on one control:
//   set <control> <text>      an edit's text (the rest of the line)
//   select <control> <index>  a combo box's ItemIndex (-1: none)
//   click <control>           presses a button (runs OnClick when enabled)
//   close                     closes the form
// A line that cannot be carried out prints "error: ..." and changes nothing.
// End of input closes the form.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Forms.h"
#include "platform/MainThread.h"

namespace kzt {

class TFormTerminalView : public TFormView {
 public:
  // Longest input line taken; a longer one is refused with an error line.
  static constexpr size_t MaxLineLength = 64 * 1024;
  // Input lines read ahead of the main thread; the reader waits beyond this.
  static constexpr int MaxPendingLines = 256;

  // AInputFd is read (never closed) by a reader thread; AOut is written on the
  // main thread. The view attaches itself to AForm until destroyed (it must
  // go before the form).
  TFormTerminalView(TForm& AForm, int AInputFd, std::ostream& AOut);
  ~TFormTerminalView() override;
  TFormTerminalView(const TFormTerminalView&) = delete;
  TFormTerminalView& operator=(const TFormTerminalView&) = delete;

  // On the main thread, with the main-thread dispatcher installed there: runs
  // the form's OnCreate (once), reads commands and pumps the dispatcher until
  // the form is closed, then stops the reader. Raises Exception when called
  // off the dispatcher's thread.
  void Run();

  // Carries out one command line now (main thread).
  void Execute(const std::string& ALine);

  // Writes "exception: <message>" for a handler's failure (what a desktop
  // program shows in a message box).
  void ReportException(const std::exception& E);
  // Writes one line to the output, whole, under the output lock.
  void WriteLine(const std::string& ALine);

  void ControlChanged(TControl& AControl) override;
  void LineAdded(TControl& AControl, int AIndex) override;
  void LinesCleared(TControl& AControl) override;
  void FormChanged() override;
  void FormClosed() override;

 private:
  enum class TInput { Line, TooLong, End };
  void ReaderLoop();
  // Hands one input line (or the end of input) to the main thread; waits
  // while too many are pending. Returns false when the reader must stop.
  bool Post(TInput AKind, std::string ALine);
  void StopReader();
  void Error(const std::string& AText) { WriteLine("error: " + AText); }
  // Runs a handler, reporting its exception instead of leaving the loop.
  template <class F>
  void Guarded(F&& AHandler);

  TForm& FForm;
  const int FInputFd;
  std::ostream& FOut;
  std::mutex FOutLock;  // guards writes to FOut
  int FWakePipe[2] = {-1, -1};
  std::thread FReader;  // owned: started by Run, joined by StopReader
  std::mutex FLock;     // guards FPending, FStopping
  std::condition_variable FRoom;
  int FPending = 0;
  bool FStopping = false;
  // Commands queued to the main thread carry this; they are dropped once the
  // view is gone.
  TAliveToken FAlive = NewAliveToken();
};

// True when a form should run in the terminal view: "--headless" is among the
// arguments or there is no DISPLAY to open a window on.
bool UseTerminalView(int argc, const char* const* argv);

// Runs AForm in a terminal view on standard input and output until it closes.
void RunFormTerminal(TForm& AForm);

}  // namespace kzt
