/*
 * Builds a small sample form with five controls and checks what a caller and an attached view can
 * observe of it. Every test makes its own form, drives it through the public setters, clicks and
 * lifecycle calls, and compares the resulting state. Where notifications matter, a recording view
 * is attached with SetView, its event list is compared as a whole so that order and missing or
 * extra events count, and the view is detached before the form is destroyed.
 */
#include "platform/Forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/SysUtils.h"

namespace kzt {
namespace {

// Writes down every notification, in order, as "kind name[ index]".
class TRecordingView : public TFormView {
 public:
  std::vector<std::string> Events;
  void ControlChanged(TControl& C) override { Events.push_back("changed " + C.Name); }
  void LineAdded(TControl& C, int I) override {
    Events.push_back("added " + C.Name + " " + std::to_string(I));
  }
  void LinesCleared(TControl& C) override { Events.push_back("cleared " + C.Name); }
  void FormChanged() override { Events.push_back("form"); }
  void FormClosed() override { Events.push_back("closed"); }
};

class TSampleForm : public TForm {
 public:
  // No view is attached while this runs, so the captions, items and selection set here leave
  // nothing in a recorder's list.
  TSampleForm() : TForm("TSampleForm") {
    btnGo = AddControl<TButton>("btnGo", 10, 10);
    btnGo->SetCaption("Go");
    txtName = AddControl<TEdit>("txtName", 10, 40, 100, 21);
    cboPick = AddControl<TComboBox>("cboPick", 10, 70, 120);
    cboPick->Items.Add("one");
    cboPick->Items.Add("two");
    // Must follow the two Add calls: an index outside the list selects nothing, so on an empty
    // list 0 would not stick.
    cboPick->SetItemIndex(0);
    log = AddControl<TMemo>("log", 10, 100, 200, 80);
    lblName = AddControl<TLabel>("lblName", 120, 40);
  }
  // Called from the derived destructor, while the members below still exist. By the time the base
  // destructor runs they are gone.
  ~TSampleForm() override { BeginDestroy(); }
  TButton* btnGo;
  TEdit* txtName;
  TComboBox* cboPick;
  TMemo* log;
  TLabel* lblName;
};

TEST(Forms, ButtonRunsOnClickOnlyWhileEnabled) {
  TSampleForm f;
  int clicks = 0;
  EXPECT_TRUE(f.btnGo->Click());  // no handler: taken, nothing runs
  f.btnGo->OnClick = [&] { ++clicks; };
  EXPECT_TRUE(f.btnGo->Click());
  f.btnGo->SetEnabled(false);
  EXPECT_FALSE(f.btnGo->Click());
  EXPECT_FALSE(f.btnGo->Click());
  f.btnGo->SetEnabled(true);
  EXPECT_TRUE(f.btnGo->Click());
  // Five clicks so far, but the first had no handler and two met a disabled button, which leaves
  // 2.
  EXPECT_EQ(clicks, 2);

  // A handler may disable its own button (a Start button does).
  f.btnGo->OnClick = [&] {
    ++clicks;
    f.btnGo->SetEnabled(false);
  };
  // The button is still enabled when the click arrives, so it counts as taken even though the
  // handler disables it. The next click is refused, so the count goes from 2 to 3 only.
  EXPECT_TRUE(f.btnGo->Click());
  EXPECT_FALSE(f.btnGo->Click());
  EXPECT_EQ(clicks, 3);
}

TEST(Forms, ComboBoxSelection) {
  TSampleForm f;
  auto& c = *f.cboPick;
  EXPECT_EQ(c.GetItemIndex(), 0);
  EXPECT_EQ(c.GetText(), "one");
  struct {
    int Set;
    int Expected;
    const char* Text;
  } cases[] = {
      {1, 1, "two"}, {0, 0, "one"}, {-1, -1, ""},  // -1: nothing selected
      {2, -1, ""},   {1, 1, "two"}, {-5, -1, ""},  // out of range selects nothing
  };
  // The rows share one combo box, so each starts from the selection the row before it left. That
  // is why -5 comes after 1: it has to drop a real selection, not just keep an empty one.
  for (auto& k : cases) {
    c.SetItemIndex(k.Set);
    EXPECT_EQ(c.GetItemIndex(), k.Expected) << k.Set;
    EXPECT_EQ(c.GetText(), k.Text) << k.Set;
  }
  // Selects something first, so that Clear has a selection to lose.
  c.SetItemIndex(1);
  c.Items.Clear();
  EXPECT_EQ(c.GetItemIndex(), -1);
  EXPECT_EQ(c.GetText(), "");
  c.Items.Add("again");
  EXPECT_EQ(c.GetItemIndex(), -1) << "a cleared selection does not come back with new items";
}

TEST(Forms, MemoLinesNotifyTheViewInOrder) {
  TSampleForm f;
  TRecordingView v;
  f.SetView(&v);
  // Add returns the index of the new line, the same number the view receives in LineAdded.
  EXPECT_EQ(f.log->Lines.Add("first"), 0);
  EXPECT_EQ(f.log->Lines.Add(""), 1);
  EXPECT_EQ(f.log->Lines.Add("third line"), 2);
  EXPECT_EQ(f.log->Lines.Count(), 3);
  EXPECT_EQ(f.log->Lines[2], "third line");
  // Lines are joined by a single line feed with none at the end, and the empty second line shows
  // up as two in a row.
  EXPECT_EQ(f.log->Lines.Text(), "first\n\nthird line");
  EXPECT_THROW(f.log->Lines[3], EListError);
  EXPECT_THROW(f.log->Lines[-1], EListError);
  f.log->Lines.Clear();
  f.log->Lines.Clear();  // already empty: no second notice
  EXPECT_EQ(f.log->Lines.Count(), 0);
  EXPECT_EQ(v.Events,
            (std::vector<std::string>{"added log 0", "added log 1", "added log 2", "cleared log"}));
  // The view is declared after the form and so dies first. Detaching it keeps the form's
  // destructor from reaching a dead object.
  f.SetView(nullptr);
}

TEST(Forms, SettersNotifyOnlyOnChange) {
  TSampleForm f;
  TRecordingView v;
  f.SetView(&v);
  f.btnGo->SetCaption("Go");  // same: nothing
  f.btnGo->SetCaption("Stop");
  f.btnGo->SetEnabled(true);  // same
  f.btnGo->SetEnabled(false);
  f.txtName->SetText("abc");
  f.txtName->SetText("abc");
  f.cboPick->SetItemIndex(0);  // same
  f.cboPick->SetItemIndex(1);
  f.lblName->SetCaption("Name:");
  f.lblName->SetVisible(false);
  f.SetCaption("Sample");
  EXPECT_EQ(f.btnGo->GetCaption(), "Stop");
  EXPECT_EQ(f.txtName->GetText(), "abc");
  // Eleven setter calls give seven events: the four that repeat the current value are silent. A
  // control's event carries only its name, so a caption change and an enable change look alike.
  EXPECT_EQ(v.Events, (std::vector<std::string>{"changed btnGo", "changed btnGo", "changed txtName",
                                                "changed cboPick", "changed lblName",
                                                "changed lblName", "form"}));
  f.SetView(nullptr);
}

TEST(Forms, ControlsAreOwnedAndFoundByName) {
  TSampleForm f;
  EXPECT_EQ(f.ControlCount(), 5);
  EXPECT_EQ(f.FindControl("txtName"), f.txtName);
  // The typed lookup needs both the name and the control's type to match, otherwise it gives null.
  EXPECT_EQ(f.FindControl<TEdit>("txtName"), f.txtName);
  EXPECT_EQ(f.FindControl<TButton>("txtName"), nullptr) << "wrong kind";
  EXPECT_EQ(f.FindControl("TXTNAME"), nullptr) << "names compare exactly";
  EXPECT_EQ(f.FindControl("missing"), nullptr);
  // Names are unique across all kinds of control: a button cannot take the edit's name, and the
  // failed call leaves the count at 5.
  EXPECT_THROW(f.AddControl<TButton>("txtName", 0, 0), EListError);
  EXPECT_EQ(f.ControlCount(), 5);
  // Controls are indexed in the order they were added, from 0 to 4 here.
  EXPECT_EQ(&f.Controls(0), f.btnGo);
  EXPECT_THROW(f.Controls(5), EListError);
  // Default sizes for controls placed without one.
  EXPECT_EQ(f.btnGo->Width, 75);
  EXPECT_EQ(f.btnGo->Height, 25);
  EXPECT_EQ(f.cboPick->Width, 120);
  EXPECT_EQ(f.cboPick->Height, 21);
}

TEST(Forms, LifecycleHooksRunOnce) {
  // Declared outside the block because OnDestroy still writes to it while the form is being
  // destroyed.
  std::vector<std::string> calls;
  TRecordingView v;
  {
    TSampleForm f;
    f.SetView(&v);
    f.OnCreate = [&] { calls.push_back("create"); };
    f.OnClose = [&] {
      calls.push_back("close");
      f.Close();  // closing again from the handler does nothing
    };
    // The entry "destroy?" would reveal a hook that ran before Destroying() turned true.
    f.OnDestroy = [&] { calls.push_back(f.Destroying() ? "destroy" : "destroy?"); };
    EXPECT_FALSE(f.Created());
    f.DoCreate();
    f.DoCreate();
    EXPECT_TRUE(f.Created());
    EXPECT_FALSE(f.Closed());
    f.Close();
    f.Close();
    EXPECT_TRUE(f.Closed());
    f.SetView(nullptr);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"create", "close", "destroy"}));
  EXPECT_EQ(v.Events, (std::vector<std::string>{"closed"}));
}

TEST(Forms, FailingCloseHandlerStillClosesTheForm) {
  TSampleForm f;
  TRecordingView v;
  f.SetView(&v);
  f.OnClose = [] { throw EConvertError("bad"); };
  // The handler's exception reaches the caller of Close, yet the form ends up closed and the view
  // is told.
  EXPECT_THROW(f.Close(), EConvertError);
  EXPECT_TRUE(f.Closed());
  EXPECT_EQ(v.Events, (std::vector<std::string>{"closed"}));
  f.SetView(nullptr);
}

}  // namespace
}  // namespace kzt
