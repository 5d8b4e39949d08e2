#include "platform/forms/FormsFltk.h"

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include <cmath>
#include <cstring>
#include <iostream>

#include "platform/FormsTerminal.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"

// Last: the X headers define macros (None, Status, ...) that nothing above may see.
#include <FL/x.H>

namespace kzt {
namespace {

// How often the event loop looks for work queued by other threads.
constexpr double PumpSeconds = 0.01;

// FLTK draws "@name" as a symbol and, in menus and buttons, "&x" as an
// underlined shortcut. Menu items show the text as it is; button captions
// keep "&" as the accelerator mark it is in a caption.
std::string Escaped(const std::string& S, bool AAmpersand) {
  std::string r;
  r.reserve(S.size());
  for (char c : S) {
    if (c == '@' || (AAmpersand && c == '&')) r += c;
    r += c;
  }
  return r;
}

}  // namespace

struct TFormFltkView::TItem {
  TFormFltkView* View = nullptr;
  TControl* Control = nullptr;
  Fl_Widget* Widget = nullptr;             // owned by the window
  std::unique_ptr<Fl_Text_Buffer> Buffer;  // a memo's text; outlives its display
  std::vector<std::string> MenuLabels;     // a combo box's items as drawn
  std::vector<Fl_Menu_Item> Menu;          // points into MenuLabels
};

TFormFltkView::TFormFltkView(TForm& AForm)
    : FForm(AForm),
      FFontSize(std::max(1, static_cast<int>(std::lround(AForm.Font.Size * 96.0 / 72.0)))) {
  fl_open_display();
  Build();
  FForm.SetView(this);
}

TFormFltkView::~TFormFltkView() {
  Fl::remove_timeout(PumpTimer, this);
  if (FForm.GetView() == this) FForm.SetView(nullptr);
  // The window deletes its widgets; the memo buffers must outlive their displays.
  FWindow.reset();
  FItems.clear();
}

template <class F>
void TFormFltkView::Guarded(F&& AHandler) {
  try {
    AHandler();
  } catch (const std::exception& e) {
    ReportException(e);
  }
}

void TFormFltkView::Build() {
  FWindow = std::make_unique<Fl_Double_Window>(FForm.Left, FForm.Top, FForm.ClientWidth,
                                               FForm.ClientHeight);
  FWindow->copy_label(FForm.GetCaption().c_str());
  // The forms are laid out at fixed positions: the window keeps its size.
  FWindow->size_range(FForm.ClientWidth, FForm.ClientHeight, FForm.ClientWidth, FForm.ClientHeight);
  FWindow->callback(WindowClosing, this);
  FWindow->labelsize(FFontSize);
  // Widgets made between begin() and end() belong to the window, which deletes
  // them: FLTK's own ownership, hence the plain new below.
  FWindow->begin();
  for (int i = 0; i < FForm.ControlCount(); ++i) {
    TControl& c = FForm.Controls(i);
    auto item = std::make_unique<TItem>();
    item->View = this;
    item->Control = &c;
    if (dynamic_cast<TButton*>(&c)) {
      auto* b = new Fl_Button(c.Left, c.Top, c.Width, c.Height);
      b->callback(ButtonPressed, item.get());
      item->Widget = b;
    } else if (dynamic_cast<TEdit*>(&c)) {
      auto* e = new Fl_Input(c.Left, c.Top, c.Width, c.Height);
      e->when(FL_WHEN_CHANGED);
      e->callback(EditChanged, item.get());
      e->textsize(FFontSize);
      item->Widget = e;
    } else if (dynamic_cast<TComboBox*>(&c)) {
      auto* ch = new Fl_Choice(c.Left, c.Top, c.Width, c.Height);
      ch->callback(ChoicePicked, item.get());
      ch->textsize(FFontSize);
      item->Widget = ch;
    } else if (auto* memo = dynamic_cast<TMemo*>(&c)) {
      auto* d = new Fl_Text_Display(c.Left, c.Top, c.Width, c.Height);
      item->Buffer = std::make_unique<Fl_Text_Buffer>();
      item->Buffer->text(memo->Lines.Text().c_str());
      d->buffer(item->Buffer.get());
      d->textsize(FFontSize);
      item->Widget = d;
    } else {
      // Labels, and any control this view does not know, show as static text.
      auto* box = new Fl_Box(FL_NO_BOX, c.Left, c.Top, c.Width, c.Height, nullptr);
      box->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);
      item->Widget = box;
    }
    item->Widget->labelsize(FFontSize);
    FByControl[&c] = item.get();
    if (dynamic_cast<TComboBox*>(&c)) RebuildMenu(*item);
    Update(*item);
    FItems.push_back(std::move(item));
  }
  FWindow->end();
}

TFormFltkView::TItem* TFormFltkView::Find(const TControl& AControl) const {
  auto it = FByControl.find(&AControl);
  return it == FByControl.end() ? nullptr : it->second;
}

Fl_Widget* TFormFltkView::Widget(const TControl& AControl) const {
  TItem* item = Find(AControl);
  return item ? item->Widget : nullptr;
}

void TFormFltkView::Update(TItem& AItem) {
  FUpdating = true;
  TControl& c = *AItem.Control;
  Fl_Widget* w = AItem.Widget;
  if (auto* b = dynamic_cast<TButton*>(&c)) {
    w->copy_label(Escaped(b->GetCaption(), false).c_str());
  } else if (auto* e = dynamic_cast<TEdit*>(&c)) {
    auto* input = static_cast<Fl_Input*>(w);
    // Only when different: setting the same text would move the user's cursor.
    if (e->GetText() != input->value()) input->value(e->GetText().c_str());
  } else if (auto* cb = dynamic_cast<TComboBox*>(&c)) {
    auto* choice = static_cast<Fl_Choice*>(w);
    if (choice->value() != cb->GetItemIndex()) choice->value(cb->GetItemIndex());
  } else if (auto* l = dynamic_cast<TLabel*>(&c)) {
    w->copy_label(Escaped(l->GetCaption(), false).c_str());
    if (c.Width <= 0 || c.Height <= 0) {
      // No size given: as large as the caption.
      int tw = 0, th = 0;
      fl_font(w->labelfont(), w->labelsize());
      fl_measure(w->label(), tw, th, 0);
      w->size(c.Width > 0 ? c.Width : tw, c.Height > 0 ? c.Height : th);
    }
  }
  if (c.GetEnabled())
    w->activate();
  else
    w->deactivate();
  if (c.GetVisible())
    w->show();
  else
    w->hide();
  w->redraw();
  if (FWindow) FWindow->redraw();  // an auto-sized label may have shrunk
  FUpdating = false;
}

void TFormFltkView::RebuildMenu(TItem& AItem) {
  auto* cb = static_cast<TComboBox*>(AItem.Control);
  auto* choice = static_cast<Fl_Choice*>(AItem.Widget);
  AItem.MenuLabels.clear();
  for (auto& s : cb->Items.Items()) AItem.MenuLabels.push_back(Escaped(s, true));
  AItem.Menu.assign(AItem.MenuLabels.size() + 1, Fl_Menu_Item{});  // zeroed; last ends the menu
  for (size_t i = 0; i < AItem.MenuLabels.size(); ++i)
    AItem.Menu[i].text = AItem.MenuLabels[i].c_str();
  FUpdating = true;
  choice->menu(AItem.Menu.data());
  choice->value(cb->GetItemIndex());
  FUpdating = false;
  choice->redraw();
}

void TFormFltkView::ControlChanged(TControl& AControl) {
  if (TItem* item = Find(AControl)) Update(*item);
}

void TFormFltkView::LineAdded(TControl& AControl, int AIndex) {
  TItem* item = Find(AControl);
  if (!item) return;
  if (item->Buffer) {
    auto* memo = static_cast<TMemo*>(item->Control);
    auto* display = static_cast<Fl_Text_Display*>(item->Widget);
    std::string text = (item->Buffer->length() > 0 ? "\n" : "") + memo->Lines[AIndex];
    item->Buffer->append(text.c_str());
    // Follow the newest line, as a log does.
    display->insert_position(item->Buffer->length());
    display->show_insert_position();
  } else if (dynamic_cast<TComboBox*>(item->Control)) {
    RebuildMenu(*item);
  }
}

void TFormFltkView::LinesCleared(TControl& AControl) {
  TItem* item = Find(AControl);
  if (!item) return;
  if (item->Buffer)
    item->Buffer->text("");
  else if (dynamic_cast<TComboBox*>(item->Control))
    RebuildMenu(*item);
}

void TFormFltkView::FormChanged() {
  if (FWindow) FWindow->copy_label(FForm.GetCaption().c_str());
}

void TFormFltkView::FormClosed() {
  if (FWindow) FWindow->hide();
}

void TFormFltkView::Show() {
  int x = FForm.Left, y = FForm.Top;
  if (FForm.Position == poScreenCenter) {
    int sx, sy, sw, sh;
    Fl::screen_work_area(sx, sy, sw, sh, 0);
    x = sx + (sw - FForm.ClientWidth) / 2;
    y = sy + (sh - FForm.ClientHeight) / 2;
  }
  FWindow->position(x, y);
  FWindow->show();
}

void TFormFltkView::Run() {
  Guarded([&] { FForm.DoCreate(); });
  if (FForm.Closed()) return;
  Show();
  Fl::add_timeout(PumpSeconds, PumpTimer, this);
  while (!FForm.Closed()) {
    if (Fl::wait(0.1) < 0) break;
  }
  Fl::remove_timeout(PumpTimer, this);
  FWindow->hide();
  Fl::flush();
}

void TFormFltkView::ReportException(const std::exception& E) {
  if (OnException) {
    OnException(E);
    return;
  }
  std::cerr << "exception: " << E.what() << std::endl;
  fl_alert("%s", E.what());
}

void TFormFltkView::PumpTimer(void* AData) {
  auto* self = static_cast<TFormFltkView*>(AData);
  // Re-armed first: a message box shown for a failure runs its own loop, and
  // queued work must go on running meanwhile.
  Fl::repeat_timeout(PumpSeconds, PumpTimer, AData);
  self->Guarded([] { MainThread::Pump(0); });
}

void TFormFltkView::ButtonPressed(Fl_Widget*, void* AData) {
  auto* item = static_cast<TItem*>(AData);
  if (item->View->FUpdating) return;
  item->View->Guarded([&] { static_cast<TButton*>(item->Control)->Click(); });
}

void TFormFltkView::EditChanged(Fl_Widget* W, void* AData) {
  auto* item = static_cast<TItem*>(AData);
  if (item->View->FUpdating) return;
  std::string text = static_cast<Fl_Input*>(W)->value();
  item->View->Guarded([&] { static_cast<TEdit*>(item->Control)->SetText(text); });
}

void TFormFltkView::ChoicePicked(Fl_Widget* W, void* AData) {
  auto* item = static_cast<TItem*>(AData);
  if (item->View->FUpdating) return;
  int index = static_cast<Fl_Choice*>(W)->value();
  item->View->Guarded([&] { static_cast<TComboBox*>(item->Control)->SetItemIndex(index); });
}

void TFormFltkView::WindowClosing(Fl_Widget*, void* AData) {
  // FLTK also closes a window on Escape; a form closes only when asked to.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  auto* self = static_cast<TFormFltkView*>(AData);
  self->Guarded([&] { self->FForm.Close(); });
}

int RunForm(TForm& AForm, int argc, const char* const* argv) {
  if (!UseTerminalView(argc, argv)) {
    // Opened here so that a display that cannot be reached falls back to the
    // terminal instead of ending the program.
    if (Display* d = XOpenDisplay(nullptr)) {
      fl_open_display(d);
      TFormFltkView view(AForm);
      view.Run();
      return 0;
    }
    std::cerr << "Cannot open the display; running in the terminal." << std::endl;
  }
  RunFormTerminal(AForm);
  return 0;
}

}  // namespace kzt
