// The window view of a form, drawn with FLTK 1.3: one window at the form's
// client size, one widget per control at the control's position and size.
// Model changes show in the widgets at once; the user's actions call the
// model (a button press runs Click, typing sets an edit's text, picking an
// item sets a combo box's ItemIndex). The event loop pumps the main-thread
// dispatcher, so work queued by other threads runs between events.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Forms.h"

class Fl_Double_Window;
class Fl_Widget;
class Fl_Text_Buffer;
struct Fl_Menu_Item;

namespace kzt {

class TFormFltkView : public TFormView {
 public:
  // Builds the window and its widgets (not shown yet) and attaches itself to
  // AForm until destroyed (it must go before the form). Opens the display
  // when it is not open yet.
  explicit TFormFltkView(TForm& AForm);
  ~TFormFltkView() override;
  TFormFltkView(const TFormFltkView&) = delete;
  TFormFltkView& operator=(const TFormFltkView&) = delete;

  // Shows the window (at the form's position, or centred on the screen).
  void Show();
  // On the main thread: runs the form's OnCreate (once), shows the window and
  // handles events, pumping the main-thread dispatcher, until the form closes.
  void Run();

  // A handler's failure: by default written to standard error and shown in a
  // message box (as a desktop program does); set OnException to replace that.
  void ReportException(const std::exception& E);
  std::function<void(const std::exception&)> OnException;

  Fl_Double_Window* Window() const { return FWindow.get(); }
  // The widget that shows AControl (nullptr for a control of another form).
  Fl_Widget* Widget(const TControl& AControl) const;

  void ControlChanged(TControl& AControl) override;
  void LineAdded(TControl& AControl, int AIndex) override;
  void LinesCleared(TControl& AControl) override;
  void FormChanged() override;
  void FormClosed() override;

 private:
  struct TItem;  // one control's widget and what the widget needs kept alive
  void Build();
  void Update(TItem& AItem);
  void RebuildMenu(TItem& AItem);
  TItem* Find(const TControl& AControl) const;
  template <class F>
  void Guarded(F&& AHandler);
  static void PumpTimer(void* AData);
  static void ButtonPressed(Fl_Widget* W, void* AData);
  static void EditChanged(Fl_Widget* W, void* AData);
  static void ChoicePicked(Fl_Widget* W, void* AData);
  static void WindowClosing(Fl_Widget* W, void* AData);

  TForm& FForm;
  int FFontSize;  // pixels
  std::unique_ptr<Fl_Double_Window> FWindow;
  std::vector<std::unique_ptr<TItem>> FItems;
  std::map<const TControl*, TItem*> FByControl;
  // Set while the view writes model values into widgets, so the widgets'
  // callbacks do not write them back.
  bool FUpdating = false;
};

// Runs AForm in the view the environment calls for: the terminal view when
// "--headless" is given or no display can be opened, the window otherwise.
// The main-thread dispatcher must be installed on the calling thread.
int RunForm(TForm& AForm, int argc, const char* const* argv);

}  // namespace kzt
