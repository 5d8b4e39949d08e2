// The FLTK view on a real (virtual) X server: the window is drawn at the
// form's size and place, its widgets sit where the controls are and follow
// the model, and the user's actions reach the model's handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Forms.h"
#include "platform/MainThread.h"
#include "platform/forms/FormsFltk.h"

// After the rest: FLTK's drawing headers bring in the X headers' macros (None, ...).
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include "tests/support/FormsWindowTesting.h"

namespace kzt {
namespace {

using formtest::IsGrey;
using formtest::IsWhite;
using formtest::PixelAt;

bool WaitFor(const std::function<bool()>& ACondition) {
  return formtest::HandleEventsUntil(ACondition);
}

class TSampleForm : public TForm {
 public:
  TSampleForm() : TForm("TSampleForm") {
    SetCaption("Sample Form");
    ClientWidth = 360;
    ClientHeight = 240;
    Position = poScreenCenter;
    btnGo = AddControl<TButton>("btnGo", 10, 10);
    btnGo->SetCaption("Go");
    btnStop = AddControl<TButton>("btnStop", 10, 200);
    btnStop->SetCaption("Stop");
    btnStop->SetEnabled(false);
    lblName = AddControl<TLabel>("lblName", 100, 14);
    lblName->SetCaption("Name:");
    txtName = AddControl<TEdit>("txtName", 150, 10, 200, 21);
    txtName->SetText("initial");
    cboPick = AddControl<TComboBox>("cboPick", 150, 40, 136);
    for (auto s : {"All Members", "Sales / Accounting", "R&D @ home"}) cboPick->Items.Add(s);
    cboPick->SetItemIndex(0);
    log = AddControl<TMemo>("log", 100, 80, 250, 110);
    log->Lines.Add("before the window");
  }
  ~TSampleForm() override { BeginDestroy(); }
  TButton* btnGo;
  TButton* btnStop;
  TLabel* lblName;
  TEdit* txtName;
  TComboBox* cboPick;
  TMemo* log;
};

class FormsFltk : public ::testing::Test {
 protected:
  void SetUp() override {
    MainThread::Install();
    fl_open_display();
  }
  void TearDown() override { MainThread::Shutdown(); }
};

TEST_F(FormsFltk, WindowIsDrawnAtTheFormsSizeAndPlace) {
  TSampleForm f;
  TFormFltkView view(f);
  view.Show();
  Fl_Double_Window* w = view.Window();
  ASSERT_TRUE(WaitFor([&] { return w->shown() && w->visible() && fl_xid(w) != 0; }));
  // The X server's view of the window: the form's client size, centred,
  // widgets at the controls' places and sizes.
  EXPECT_EQ(f.ClientWidth, 360);
  EXPECT_EQ(f.ClientHeight, 240);
  formtest::ExpectWindowLaidOutAsForm(f, view);
  // The label took the size of its caption.
  Fl_Widget* label = view.Widget(*f.lblName);
  EXPECT_GT(label->w(), 10);
  EXPECT_LT(label->w(), 50);
  EXPECT_GT(label->h(), 5);
  EXPECT_LT(label->h(), 25);

  // Drawn: read back pixels once the window has painted (bounded wait).
  // The memo and the edit are white fields, a spot without a control is the
  // window's grey, and the button is not white.
  ASSERT_TRUE(WaitFor([&] {
    return IsWhite(PixelAt(w, 100 + 125, 80 + 80)) && IsWhite(PixelAt(w, 150 + 190, 10 + 10)) &&
           IsGrey(PixelAt(w, 60, 120));
  })) << "window not painted as laid out";
  EXPECT_FALSE(IsWhite(PixelAt(w, 10 + 37, 10 + 12)));

  formtest::SaveScreenshotIfAsked(w);
}

TEST_F(FormsFltk, WidgetsFollowTheModelAndActionsReachIt) {
  TSampleForm f;
  TFormFltkView view(f);
  auto* go = static_cast<Fl_Button*>(view.Widget(*f.btnGo));
  auto* stop = static_cast<Fl_Button*>(view.Widget(*f.btnStop));
  auto* input = static_cast<Fl_Input*>(view.Widget(*f.txtName));
  auto* choice = static_cast<Fl_Choice*>(view.Widget(*f.cboPick));
  auto* memo = static_cast<Fl_Text_Display*>(view.Widget(*f.log));

  // Initial state.
  EXPECT_STREQ(go->label(), "Go");
  EXPECT_TRUE(go->active());
  EXPECT_FALSE(stop->active());
  EXPECT_STREQ(input->value(), "initial");
  EXPECT_EQ(choice->value(), 0);
  ASSERT_EQ(choice->size(), 4);  // three items and the end mark
  // Item texts are shown as they are: no submenu at "/", no symbol at "@".
  EXPECT_STREQ(choice->menu()[1].label(), "Sales / Accounting");
  EXPECT_STREQ(choice->menu()[2].label(), "R&&D @@ home");
  char* text = memo->buffer()->text();
  EXPECT_STREQ(text, "before the window");
  free(text);

  // Model to widgets.
  f.btnGo->SetEnabled(false);
  f.btnStop->SetEnabled(true);
  f.btnStop->SetCaption("Halt");
  f.txtName->SetText("changed");
  f.cboPick->SetItemIndex(2);
  f.log->Lines.Add("second");
  f.lblName->SetVisible(false);
  EXPECT_FALSE(go->active());
  EXPECT_TRUE(stop->active());
  EXPECT_STREQ(stop->label(), "Halt");
  EXPECT_STREQ(input->value(), "changed");
  EXPECT_EQ(choice->value(), 2);
  EXPECT_FALSE(view.Widget(*f.lblName)->visible());
  text = memo->buffer()->text();
  EXPECT_STREQ(text, "before the window\nsecond");
  free(text);
  f.cboPick->Items.Add("fourth");
  EXPECT_EQ(choice->size(), 5);
  EXPECT_EQ(choice->value(), 2);
  f.log->Lines.Clear();
  EXPECT_EQ(memo->buffer()->length(), 0);

  // Widget actions to the model.
  int stops = 0;
  f.btnStop->OnClick = [&] { ++stops; };
  stop->do_callback();
  EXPECT_EQ(stops, 1);
  f.btnStop->SetEnabled(false);
  stop->do_callback();  // a disabled control takes no click
  EXPECT_EQ(stops, 1);
  input->value("typed");
  input->do_callback();
  EXPECT_EQ(f.txtName->GetText(), "typed");
  choice->value(1);
  choice->do_callback();
  EXPECT_EQ(f.cboPick->GetItemIndex(), 1);
  EXPECT_EQ(f.cboPick->GetText(), "Sales / Accounting");

  // A failing handler is reported, not thrown through FLTK.
  std::vector<std::string> reported;
  view.OnException = [&](const std::exception& e) { reported.push_back(e.what()); };
  f.btnGo->SetEnabled(true);
  f.btnGo->OnClick = [] { throw std::runtime_error("no port"); };
  go->do_callback();
  EXPECT_EQ(reported, std::vector<std::string>{"no port"});
}

TEST_F(FormsFltk, RunPumpsTheDispatcherUntilTheFormCloses) {
  TSampleForm f;
  TFormFltkView view(f);
  bool created = false;
  f.OnCreate = [&] { created = true; };
  std::vector<std::string> closed;
  f.OnClose = [&] { closed.push_back(f.log->Lines[f.log->Lines.Count() - 1]); };
  // Work from another thread reaches the form through the dispatcher while
  // the window's loop runs; the last call closes the form.
  std::thread worker([&] {
    MainThread::Synchronize([&] { f.log->Lines.Add("from worker"); });
    MainThread::Queue([&] { f.Close(); });
  });
  view.Run();
  worker.join();
  EXPECT_TRUE(created);
  EXPECT_EQ(closed, std::vector<std::string>{"from worker"});
  EXPECT_FALSE(view.Window()->shown());
}

TEST_F(FormsFltk, ClosingTheWindowClosesTheForm) {
  TSampleForm f;
  TFormFltkView view(f);
  int closes = 0;
  f.OnClose = [&] { ++closes; };
  view.Show();
  ASSERT_TRUE(WaitFor([&] { return view.Window()->shown(); }));
  view.Window()->do_callback();  // what the window manager's close button does
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(f.Closed());
  EXPECT_FALSE(view.Window()->shown());
}

}  // namespace
}  // namespace kzt
