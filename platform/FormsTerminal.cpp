#include "platform/FormsTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>

#include "platform/SysUtils.h"

namespace kzt {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Splits off the next blank-separated word of ALine from APos on; APos ends
// just past the one blank that follows the word (or at the end).
std::string NextWord(const std::string& ALine, size_t& APos) {
  while (APos < ALine.size() && IsBlank(ALine[APos])) ++APos;
  size_t start = APos;
  while (APos < ALine.size() && !IsBlank(ALine[APos])) ++APos;
  std::string word = ALine.substr(start, APos - start);
  if (APos < ALine.size()) ++APos;
  return word;
}

// A whole decimal integer (optional sign), or false.
bool ParseIndex(const std::string& S, int& AValue) {
  if (S.empty() || S.size() > 11) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(S.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || !(S[0] == '-' || (S[0] >= '0' && S[0] <= '9'))) return false;
  if (v < -1 || v > 0x7fffffff) return false;
  AValue = static_cast<int>(v);
  return true;
}

}  // namespace

TFormTerminalView::TFormTerminalView(TForm& AForm, int AInputFd, std::ostream& AOut)
    : FForm(AForm), FInputFd(AInputFd), FOut(AOut) {
  if (::pipe2(FWakePipe, O_CLOEXEC) != 0)
    throw Exception(std::string("Cannot create the terminal view's pipe: ") + std::strerror(errno));
  FForm.SetView(this);
}

TFormTerminalView::~TFormTerminalView() {
  StopReader();
  if (FForm.GetView() == this) FForm.SetView(nullptr);
  ::close(FWakePipe[0]);
  ::close(FWakePipe[1]);
}

template <class F>
void TFormTerminalView::Guarded(F&& AHandler) {
  try {
    AHandler();
  } catch (const std::exception& e) {
    ReportException(e);
  }
}

void TFormTerminalView::Run() {
  if (!MainThread::IsMainThread())
    throw Exception("The terminal view runs on the main thread's dispatcher");
  Guarded([&] { FForm.DoCreate(); });
  if (!FForm.Closed()) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStopping = false;
    }
    FReader = std::thread([this] { ReaderLoop(); });
    while (!FForm.Closed() && MainThread::Installed()) {
      // Other work queued by the program may fail too; the loop goes on, as a
      // desktop program's message loop does after showing the error.
      Guarded([] { MainThread::Pump(100); });
    }
  }
  StopReader();
}

void TFormTerminalView::StopReader() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
  }
  FRoom.notify_all();
  if (FReader.joinable()) {
    char b = 1;
    ssize_t n;
    do n = ::write(FWakePipe[1], &b, 1);
    while (n < 0 && errno == EINTR);
    FReader.join();
    // Drain the wake byte so a later Run starts clean.
    pollfd p{FWakePipe[0], POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      if (::read(FWakePipe[0], &b, 1) <= 0) break;
    }
  }
}

bool TFormTerminalView::Post(TInput AKind, std::string ALine) {
  // Without a dispatcher Queue would run the command here, off the main thread.
  if (!MainThread::Installed()) return false;
  {
    std::unique_lock<std::mutex> lock(FLock);
    FRoom.wait(lock, [&] { return FStopping || FPending < MaxPendingLines; });
    if (FStopping) return false;
    ++FPending;
  }
  // The operator's input never waits behind the program's own queued work.
  MainThread::QueueUrgent(
      [this, AKind, line = std::move(ALine)] {
        {
          std::lock_guard<std::mutex> lock(FLock);
          --FPending;
        }
        FRoom.notify_all();
        if (FForm.Closed()) return;
        switch (AKind) {
          case TInput::Line:
            Execute(line);
            break;
          case TInput::TooLong:
            Error("input line longer than " + std::to_string(MaxLineLength) + " bytes ignored");
            break;
          case TInput::End:
            Guarded([&] { FForm.Close(); });
            break;
        }
      },
      FAlive);
  return true;
}

void TFormTerminalView::ReaderLoop() {
  std::string line;
  bool tooLong = false;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{FInputFd, POLLIN, 0}, {FWakePipe[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) return;  // stopped: the form is closed or the view goes
    if (!fds[0].revents) continue;
    ssize_t n = ::read(FInputFd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // an unreadable input ends like the end of input
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c != '\n') {
        if (line.size() < MaxLineLength)
          line += c;
        else
          tooLong = true;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      bool ok = tooLong ? Post(TInput::TooLong, {}) : Post(TInput::Line, std::move(line));
      line.clear();
      tooLong = false;
      if (!ok) return;
    }
  }
  // A last line without its line feed still counts.
  if (tooLong) {
    if (!Post(TInput::TooLong, {})) return;
  } else if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    if (!Post(TInput::Line, std::move(line))) return;
  }
  Post(TInput::End, {});
}

void TFormTerminalView::Execute(const std::string& ALine) {
  // Commands read before the form closed but run after it change nothing.
  if (FForm.Closed()) return;
  size_t pos = 0;
  std::string command = NextWord(ALine, pos);
  if (command.empty()) return;  // a blank line
  if (command == "close") {
    Guarded([&] { FForm.Close(); });
    return;
  }
  if (command != "set" && command != "select" && command != "click") {
    Error("unknown command: " + command);
    return;
  }
  std::string name = NextWord(ALine, pos);
  if (name.empty()) {
    Error(command + " needs a control name");
    return;
  }
  TControl* control = FForm.FindControl(name);
  if (!control) {
    Error("unknown control: " + name);
    return;
  }
  if (command == "set") {
    auto* edit = dynamic_cast<TEdit*>(control);
    if (!edit) return Error(name + " is a " + control->ClassName() + ", not an edit");
    if (!edit->GetEnabled()) return Error(name + " is disabled");
    std::string text = ALine.substr(pos);
    Guarded([&] { edit->SetText(text); });
  } else if (command == "select") {
    auto* combo = dynamic_cast<TComboBox*>(control);
    if (!combo) return Error(name + " is a " + control->ClassName() + ", not a combo box");
    if (!combo->GetEnabled()) return Error(name + " is disabled");
    std::string arg = NextWord(ALine, pos);
    int index = 0;
    if (!ParseIndex(arg, index) || index >= combo->Items.Count())
      return Error(name + " has no item " + (arg.empty() ? std::string("(none given)") : arg));
    Guarded([&] { combo->SetItemIndex(index); });
  } else {
    auto* button = dynamic_cast<TButton*>(control);
    if (!button) return Error(name + " is a " + control->ClassName() + ", not a button");
    if (!button->GetEnabled()) return Error(name + " is disabled");
    Guarded([&] { button->Click(); });
  }
}

void TFormTerminalView::ReportException(const std::exception& E) {
  WriteLine(std::string("exception: ") + E.what());
}

void TFormTerminalView::WriteLine(const std::string& ALine) {
  std::lock_guard<std::mutex> lock(FOutLock);
  FOut << ALine << '\n';
  FOut.flush();
}

void TFormTerminalView::ControlChanged(TControl&) {}

void TFormTerminalView::LineAdded(TControl& AControl, int AIndex) {
  if (auto* memo = dynamic_cast<TMemo*>(&AControl)) WriteLine(memo->Lines[AIndex]);
}

void TFormTerminalView::LinesCleared(TControl&) {}

void TFormTerminalView::FormChanged() {}

void TFormTerminalView::FormClosed() {
  // Wake the reader now; Run's loop sees the closed form after this pump.
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
  }
  FRoom.notify_all();
}

bool UseTerminalView(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--headless") == 0) return true;
  const char* display = std::getenv("DISPLAY");
  return display == nullptr || *display == '\0';
}

void RunFormTerminal(TForm& AForm) {
  TFormTerminalView view(AForm, STDIN_FILENO, std::cout);
  view.Run();
}

}  // namespace kzt
