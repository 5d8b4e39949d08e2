// threads
#include "platform/FormsTerminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Forms.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"

namespace kzt {
namespace {

// A form whose handlers leave a trace in the memo. The terminal view prints new memo lines, so the
// tests can read from its output which handlers ran, in which order and with which control values.
// Scripts address the controls by the names given to AddControl.
class TSampleForm : public TForm {
 public:
  TSampleForm() : TForm("TSampleForm") {
    btnStart = AddControl<TButton>("btnStart", 24, 27);
    btnStart->SetCaption("Start");
    btnStop = AddControl<TButton>("btnStop", 24, 274);
    btnStop->SetCaption("Stop");
    btnStop->SetEnabled(false);
    btnQuit = AddControl<TButton>("btnQuit", 24, 300);
    txtPort = AddControl<TEdit>("txtPort", 24, 123, 75, 21);
    txtPort->SetText("5422");
    txtMessage = AddControl<TEdit>("txtMessage", 128, 56, 336, 21);
    cboBroadcast = AddControl<TComboBox>("cboBroadcast", 128, 29, 136);
    for (auto s : {"All", "Sales", "Accounting"}) cboBroadcast->Items.Add(s);
    cboBroadcast->SetItemIndex(0);
    log = AddControl<TMemo>("log", 128, 83, 336, 216);
    Label1 = AddControl<TLabel>("Label1", 24, 104);
    Label1->SetCaption("Port");

    // The digits are checked before anything changes, so a port such as 54x throws at the x and
    // leaves the memo and both buttons as they were. An empty port has no character to object to
    // and passes.
    btnStart->OnClick = [this] {
      for (char c : txtPort->GetText())
        if (c < '0' || c > '9') throw EConvertError("'" + txtPort->GetText() + "' is not a number");
      log->Lines.Add("start " + txtPort->GetText() + " " + cboBroadcast->GetText() + " [" +
                     txtMessage->GetText() + "]");
      btnStart->SetEnabled(false);
      btnStop->SetEnabled(true);
    };
    btnStop->OnClick = [this] {
      log->Lines.Add("stop");
      btnStart->SetEnabled(true);
      btnStop->SetEnabled(false);
    };
    btnQuit->OnClick = [this] { Close(); };
    OnCreate = [this] { log->Lines.Add("created"); };
    OnClose = [this] { log->Lines.Add("bye"); };
  }
  // Called here, while the object is still a TSampleForm; in a base destructor this class's part
  // would already be gone.
  ~TSampleForm() override { BeginDestroy(); }

  // Everything a command could change, for "changes nothing" checks.
  std::string State() const {
    // A fresh form gives "5422||0|10|" followed by the memo's text: port, empty message, item 0,
    // Start enabled and Stop disabled.
    return txtPort->GetText() + "|" + txtMessage->GetText() + "|" +
           std::to_string(cboBroadcast->GetItemIndex()) + "|" +
           std::to_string(btnStart->GetEnabled()) + std::to_string(btnStop->GetEnabled()) + "|" +
           log->Lines.Text();
  }

  TButton* btnStart;
  TButton* btnStop;
  TButton* btnQuit;
  TEdit* txtPort;
  TEdit* txtMessage;
  TComboBox* cboBroadcast;
  TMemo* log;
  TLabel* Label1;
};

// A last line without a line feed is returned too, a final line feed adds no empty entry, and
// empty text gives an empty vector.
std::vector<std::string> SplitLines(const std::string& S) {
  std::vector<std::string> r;
  std::istringstream in(S);
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

class FormsTerminal : public ::testing::Test {
 protected:
  // Installs the dispatcher on the thread that runs the test. The forms are locals of the test
  // bodies, so they are gone before TearDown shuts it down.
  void SetUp() override { MainThread::Install(); }
  void TearDown() override { MainThread::Shutdown(); }

  // Feeds AScript through a pipe (from a writer thread, so scripts larger
  // than the pipe work), runs the form in a terminal view until it closes and
  // returns the output lines.
  std::vector<std::string> RunScript(TSampleForm& AForm, const std::string& AScript) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      size_t done = 0;
      while (done < AScript.size()) {
        // A pipe may take only part of the data, so the loop goes on from what was written.
        // Closing the write end afterwards is what gives the view its end of input.
        ssize_t n = ::write(fds[1], AScript.data() + done, AScript.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    std::ostringstream out;
    {
      TFormTerminalView view(AForm, fds[0], out);
      view.Run();
    }
    // The read end stays open until the writer has finished, because writing to a pipe without a
    // reader raises SIGPIPE.
    writer.join();
    ::close(fds[0]);
    return SplitLines(out.str());
  }
};

TEST_F(FormsTerminal, CommandsActOnControlsAndMemoLinesAreWrittenInOrder) {
  TSampleForm f;
  auto out = RunScript(f,
                       "set txtPort 6000\n"
                       "select cboBroadcast 2\n"
                       "set txtMessage  hello  world \r\n"  // the rest of the line, CR dropped
                       "click btnStart\n"
                       "click btnStop\n"
                       "\n"  // blank lines are skipped
                       "select cboBroadcast -1\n"
                       "click btnStart\n"
                       "close\n"
                       "click btnStop\n");  // after close: ignored
  // Only the one space after the control name is a separator, so the message keeps its leading,
  // inner and trailing spaces. Item -1 clears the selection, which leaves two spaces in a row in
  // the second start line.
  EXPECT_EQ(out, (std::vector<std::string>{"created", "start 6000 Accounting [ hello  world ]",
                                           "stop", "start 6000  [ hello  world ]", "bye"}));
  EXPECT_TRUE(f.Closed());
  // The second start left Start disabled and Stop enabled. Had the click after close been carried
  // out, both would be the other way round.
  EXPECT_FALSE(f.btnStart->GetEnabled());
  EXPECT_TRUE(f.btnStop->GetEnabled());
  EXPECT_EQ(f.cboBroadcast->GetItemIndex(), -1);
}

TEST_F(FormsTerminal, RefusedLinesPrintAnErrorAndChangeNothing) {
  struct {
    const char* Line;
    const char* Error;
  } cases[] = {
      {"frobnicate btnStart", "error: unknown command: frobnicate"},
      {"Click btnStart", "error: unknown command: Click"},
      {"click nosuch", "error: unknown control: nosuch"},
      {"set nosuch 1", "error: unknown control: nosuch"},
      {"select nosuch 1", "error: unknown control: nosuch"},
      {"click", "error: click needs a control name"},
      {"click btnStop", "error: btnStop is disabled"},
      {"click txtPort", "error: txtPort is a TEdit, not a button"},
      {"set btnStart 1", "error: btnStart is a TButton, not an edit"},
      {"set log text", "error: log is a TMemo, not an edit"},
      {"select txtPort 1", "error: txtPort is a TEdit, not a combo box"},
      {"select cboBroadcast 3", "error: cboBroadcast has no item 3"},
      {"select cboBroadcast -2", "error: cboBroadcast has no item -2"},
      {"select cboBroadcast x", "error: cboBroadcast has no item x"},
      {"select cboBroadcast 1x", "error: cboBroadcast has no item 1x"},
      {"select cboBroadcast 99999999999999", "error: cboBroadcast has no item 99999999999999"},
      {"select cboBroadcast", "error: cboBroadcast has no item (none given)"},
  };
  for (auto& k : cases) {
    TSampleForm f;
    // End of input closes the form in these cases too. Without this handler no "bye" reaches the
    // memo, so output and state can be compared exactly.
    f.OnClose = nullptr;
    // Creating the form first puts "created" into the snapshot. It does not show up in the output,
    // so the view neither prints lines that were there before it nor creates the form again.
    f.DoCreate();
    std::string before = f.State();
    auto out = RunScript(f, std::string(k.Line) + "\n");
    EXPECT_EQ(out, std::vector<std::string>{k.Error}) << k.Line;
    EXPECT_EQ(f.State(), before) << k.Line;
    EXPECT_TRUE(f.Closed()) << "end of input closes the form";
  }
}

TEST_F(FormsTerminal, EndOfInputClosesAndTakesALastLineWithoutLineFeed) {
  TSampleForm f;
  // The click has no line feed after it and must still run before the form closes.
  auto out = RunScript(f, "set txtPort 80\nclick btnStart");
  EXPECT_EQ(out, (std::vector<std::string>{"created", "start 80 All []", "bye"}));
  EXPECT_TRUE(f.Closed());

  TSampleForm empty;
  EXPECT_EQ(RunScript(empty, ""), (std::vector<std::string>{"created", "bye"}));
  EXPECT_TRUE(empty.Closed());
}

TEST_F(FormsTerminal, HandlerExceptionIsReportedAndTheLoopGoesOn) {
  TSampleForm f;
  // The first click throws before the buttons change, so Start is still enabled and the second
  // click, with a valid port, works.
  auto out = RunScript(f, "set txtPort 54x\nclick btnStart\nset txtPort 54\nclick btnStart\n");
  EXPECT_EQ(out, (std::vector<std::string>{"created", "exception: '54x' is not a number",
                                           "start 54 All []", "bye"}));
}

TEST_F(FormsTerminal, ProgramClosingTheFormStopsTheReaderWhileInputStaysOpen) {
  TSampleForm f;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string script = "click btnQuit\n";
  // The script is short enough for the pipe to hold, so it can be written before anything reads,
  // without a writer thread. The write end then stays open, and only btnQuit's Close can end the
  // run.
  ASSERT_EQ(::write(fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  std::ostringstream out;
  {
    TFormTerminalView view(f, fds[0], out);
    view.Run();  // returns although the input never ends
  }
  ::close(fds[1]);
  ::close(fds[0]);
  EXPECT_TRUE(f.Closed());
  EXPECT_EQ(SplitLines(out.str()), (std::vector<std::string>{"created", "bye"}));
}

TEST_F(FormsTerminal, LongLinesAreRefusedAndManyLinesAreAllCarriedOut) {
  TSampleForm f;
  // The command's own 15 characters count as well, so this line is 25 bytes over the limit. It is
  // dropped whole: the start line further down still shows an empty message.
  std::string script = "set txtMessage " + std::string(TFormTerminalView::MaxLineLength + 10, 'x') +
                       "\n" + "click btnStart\nclick btnStop\n";
  // Far more lines than the reader may read ahead: none is lost.
  const int many = TFormTerminalView::MaxPendingLines * 8;
  for (int i = 0; i < many; ++i) script += "set txtPort " + std::to_string(i) + "\n";
  script += "click btnStart\n";
  auto out = RunScript(f, script);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], "created");
  EXPECT_EQ(out[1], "error: input line longer than " +
                        std::to_string(TFormTerminalView::MaxLineLength) + " bytes ignored");
  EXPECT_EQ(out[2], "start 5422 All []");
  EXPECT_EQ(out[3], "stop");
  // Setting a port prints nothing, so the many lines are checked by their last value, many - 1,
  // which must be in place before the final click.
  EXPECT_EQ(out[4], "start " + std::to_string(many - 1) + " All []");
  EXPECT_EQ(out[5], "bye");
}

TEST_F(FormsTerminal, CommandsRunOnTheMainThreadAndWorkFromOtherThreadsInterleaves) {
  TSampleForm f;
  const auto mainId = std::this_thread::get_id();
  bool onMain = false;
  std::thread worker;
  // The click starts a thread that reaches the memo the way server events
  // do: through the main-thread dispatcher, waiting for it.
  f.btnStart->OnClick = [&] {
    onMain = std::this_thread::get_id() == mainId;
    // The click must return without waiting for the worker: Synchronize blocks the worker until
    // the main thread runs its call, and that thread is busy while the handler runs. The quit
    // click is queued after it, so "from worker" comes before "bye".
    worker = std::thread([&] {
      MainThread::Synchronize([&] { f.log->Lines.Add("from worker"); });
      MainThread::Queue([&] { f.btnQuit->Click(); });
    });
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string script = "click btnStart\n";
  ASSERT_EQ(::write(fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  std::ostringstream out;
  {
    TFormTerminalView view(f, fds[0], out);
    view.Run();
  }
  worker.join();
  ::close(fds[1]);
  ::close(fds[0]);
  EXPECT_TRUE(onMain);
  EXPECT_EQ(SplitLines(out.str()), (std::vector<std::string>{"created", "from worker", "bye"}));
}

TEST_F(FormsTerminal, RunRefusesAThreadWithoutTheDispatcher) {
  TSampleForm f;
  std::ostringstream out;
  TFormTerminalView view(f, STDIN_FILENO, out);
  bool raised = false;
  std::thread other([&] {
    // The exception is caught inside the thread, since one that escapes a std::thread ends the
    // whole process.
    try {
      view.Run();
    } catch (const Exception&) {
      raised = true;
    }
  });
  other.join();
  EXPECT_TRUE(raised);
  // The refusal comes before the form is created, so OnCreate has not run.
  EXPECT_FALSE(f.Created());
}

TEST(FormsTerminalRule, HeadlessArgumentOrNoDisplayMeansTerminal) {
  const char* saved = std::getenv("DISPLAY");
  // The text is copied because the pointer from getenv may no longer hold after setenv or
  // unsetenv. It is put back at the end, so later tests find the same DISPLAY.
  std::string savedValue = saved ? saved : "";
  // Only the exact word --headless after the program name counts, at whatever place, so
  // --headless=no does not. An empty DISPLAY is treated like one that is not set.
  struct {
    std::vector<const char*> Args;
    const char* Display;  // nullptr: unset
    bool Terminal;
  } cases[] = {
      {{"prog"}, ":0", false},
      {{"prog", "--headless"}, ":0", true},
      {{"prog", "-x", "--headless"}, ":0", true},
      {{"prog", "--headless=no"}, ":0", false},
      {{"prog"}, nullptr, true},
      {{"prog"}, "", true},
      {{"--headless"}, ":0", false},  // the program's own name is no argument
  };
  for (auto& k : cases) {
    if (k.Display)
      ::setenv("DISPLAY", k.Display, 1);
    else
      ::unsetenv("DISPLAY");
    EXPECT_EQ(UseTerminalView(static_cast<int>(k.Args.size()), k.Args.data()), k.Terminal)
        << (k.Args.size() > 1 ? k.Args[1] : k.Args[0])
        << " DISPLAY=" << (k.Display ? k.Display : "(unset)");
  }
  if (saved)
    ::setenv("DISPLAY", savedValue.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace kzt
