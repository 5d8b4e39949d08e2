// A small display-free model of a program's window: a form owning named
// controls with their geometry, texts and click handlers. A program's logic
// runs on this model alone; a view (terminal or FLTK window) renders it and
// turns the user's actions into calls on it. The model belongs to the main
// thread: other threads reach it through MainThread::Queue/Synchronize.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kzt {

class TForm;
class TControl;

using TNotifyEvent = std::function<void()>;

// What a view is told about the model. Each call comes on the main thread,
// right after the change; a view keeps no model state it could not re-read.
class TFormView {
 public:
  virtual ~TFormView() = default;
  // A property of the control changed (caption, text, enabled, visible,
  // item index, ...): the view re-reads the control.
  virtual void ControlChanged(TControl& AControl) = 0;
  // A line was appended to the control's line list (a memo's Lines, a combo
  // box's Items) at AIndex.
  virtual void LineAdded(TControl& AControl, int AIndex) = 0;
  // The control's line list was emptied.
  virtual void LinesCleared(TControl& AControl) = 0;
  // The form's caption changed.
  virtual void FormChanged() = 0;
  // The form was closed: the view ends its loop.
  virtual void FormClosed() = 0;
};

// A plain list of lines (what a memo shows, what a combo box offers) that
// tells its control when it changes, so the view follows.
class TLines {
 public:
  explicit TLines(TControl& AOwner) : FOwner(AOwner) {}
  TLines(const TLines&) = delete;
  TLines& operator=(const TLines&) = delete;

  int Add(const std::string& S);  // returns the new line's index
  void Clear();
  int Count() const { return static_cast<int>(FLines.size()); }
  // Index checked: raises EListError out of range.
  const std::string& operator[](int AIndex) const;
  // The lines joined with "\n".
  std::string Text() const;
  const std::vector<std::string>& Items() const { return FLines; }

 private:
  TControl& FOwner;
  std::vector<std::string> FLines;
};

// The common part of every control: its owner, name and geometry (in pixels,
// relative to the form's client area). Geometry is set before the form is
// shown; views read it once.
class TControl {
 public:
  TControl(TForm& AOwner, std::string AName, int ALeft, int ATop, int AWidth, int AHeight);
  virtual ~TControl() = default;
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  TForm& Owner() const { return FOwner; }
  const std::string Name;
  int Left;
  int Top;
  int Width;
  int Height;

  bool GetVisible() const { return FVisible; }
  void SetVisible(bool AValue);
  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool AValue);

  // The control's kind as a class name ("TButton"), for messages.
  virtual const char* ClassName() const = 0;

 protected:
  // Tells the form's view that a property changed.
  void Changed();
  // Called by the control's line list after it changed; tell the view.
  virtual void LineAdded(int AIndex);
  virtual void LinesCleared();

 private:
  friend class TLines;

  TForm& FOwner;
  bool FVisible = true;
  bool FEnabled = true;
};

// A push button. Click() is what pressing it does: OnClick runs only while the
// button is enabled, as a disabled button cannot be pressed.
class TButton : public TControl {
 public:
  TButton(TForm& AOwner, std::string AName, int ALeft, int ATop, int AWidth = 75, int AHeight = 25);
  const char* ClassName() const override { return "TButton"; }

  const std::string& GetCaption() const { return FCaption; }
  void SetCaption(const std::string& AValue);
  // Runs OnClick when enabled; returns whether the button took the click.
  bool Click();

  TNotifyEvent OnClick;

 private:
  std::string FCaption;
};

// A one-line text box.
class TEdit : public TControl {
 public:
  TEdit(TForm& AOwner, std::string AName, int ALeft, int ATop, int AWidth = 121, int AHeight = 21);
  const char* ClassName() const override { return "TEdit"; }

  const std::string& GetText() const { return FText; }
  void SetText(const std::string& AValue);

 private:
  std::string FText;
};

// A drop-down list: the user picks one of Items. ItemIndex is -1 when no item
// is selected; Text is the selected item's text ("" when none).
class TComboBox : public TControl {
 public:
  TComboBox(TForm& AOwner, std::string AName, int ALeft, int ATop, int AWidth = 145,
            int AHeight = 21);
  const char* ClassName() const override { return "TComboBox"; }

  TLines Items;
  int GetItemIndex() const { return FItemIndex; }
  // An index outside -1 .. Items.Count()-1 selects nothing (-1).
  void SetItemIndex(int AValue);
  std::string GetText() const;

 protected:
  void LinesCleared() override;

 private:
  int FItemIndex = -1;
};

// A multi-line, read-only log display. Lines added show at once in the view.
class TMemo : public TControl {
 public:
  TMemo(TForm& AOwner, std::string AName, int ALeft, int ATop, int AWidth = 185, int AHeight = 89);
  const char* ClassName() const override { return "TMemo"; }

  TLines Lines;
};

// A static text. Width and Height 0 mean: as large as the caption needs.
class TLabel : public TControl {
 public:
  TLabel(TForm& AOwner, std::string AName, int ALeft, int ATop, int AWidth = 0, int AHeight = 0);
  const char* ClassName() const override { return "TLabel"; }

  const std::string& GetCaption() const { return FCaption; }
  void SetCaption(const std::string& AValue);

 private:
  std::string FCaption;
};

enum TPosition { poDesigned, poScreenCenter };

struct TFont {
  std::string Name = "Tahoma";
  int Size = 8;  // points
};

// A form: a window with a caption, a client area and the controls it owns.
// A program derives its own form class, creates its controls in the
// constructor with AddControl and sets their handlers. Lifecycle:
//   DoCreate()  once, after construction (the views' runner calls it): OnCreate;
//   Close()     OnClose, then the form is closed and the view ends its loop;
//   a derived form's destructor calls BeginDestroy() first (OnDestroy), so its
//   own members' late events can see Destroying() while the controls still exist.
class TForm {
 public:
  explicit TForm(std::string AName);
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  const std::string Name;
  int Left = 0;
  int Top = 0;
  int ClientWidth = 320;
  int ClientHeight = 240;
  TPosition Position = poDesigned;
  TFont Font;

  const std::string& GetCaption() const { return FCaption; }
  void SetCaption(const std::string& AValue);

  // Creates a control owned by the form; the form keeps it until destroyed.
  // Raises EListError when the name is already taken.
  template <class T, class... TArgs>
  T* AddControl(std::string AName, TArgs&&... AArgs) {
    auto c = std::make_unique<T>(*this, std::move(AName), std::forward<TArgs>(AArgs)...);
    T* result = c.get();
    Adopt(std::move(c));
    return result;
  }
  // The control with that name (exact), or nullptr.
  TControl* FindControl(const std::string& AName) const;
  template <class T>
  T* FindControl(const std::string& AName) const {
    return dynamic_cast<T*>(FindControl(AName));
  }
  int ControlCount() const { return static_cast<int>(FControls.size()); }
  TControl& Controls(int AIndex) const;

  // Runs OnCreate once; later calls do nothing.
  void DoCreate();
  bool Created() const { return FCreated; }
  // Runs OnClose and closes the form (tells the view); a closed form stays
  // closed and later calls do nothing.
  void Close();
  bool Closed() const { return FClosed; }
  // Marks the form as being destroyed and runs OnDestroy once.
  void BeginDestroy();
  bool Destroying() const { return FDestroying; }

  TNotifyEvent OnCreate;
  TNotifyEvent OnClose;
  TNotifyEvent OnDestroy;

  // The view that renders the form (one at a time; nullptr for none). The view
  // detaches itself before it goes away.
  void SetView(TFormView* AView) { FView = AView; }
  TFormView* GetView() const { return FView; }

 private:
  void Adopt(std::unique_ptr<TControl> AControl);

  std::string FCaption;
  std::vector<std::unique_ptr<TControl>> FControls;
  TFormView* FView = nullptr;
  bool FCreated = false;
  bool FClosed = false;
  bool FDestroying = false;
};

}  // namespace kzt
