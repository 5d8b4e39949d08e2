/*
 * Implements the form model's state changes and passes them to the attached view. A setter
 * compares first, stores the new value and only then notifies, so a view that re-reads the model
 * inside the call finds it current. Line lists report to their owning control, which goes through
 * its form to reach the view. Without a view the model still changes and the notification is
 * dropped.
 */
#include "platform/Forms.h"

#include "platform/SysUtils.h"

namespace kzt {

// ---------------------------------------------------------------- TLines

int TLines::Add(const std::string& S) {
  FLines.push_back(S);
  int index = Count() - 1;
  FOwner.LineAdded(index);
  return index;
}

void TLines::Clear() {
  // Clearing an empty list sends no notification.
  if (FLines.empty()) return;
  FLines.clear();
  FOwner.LinesCleared();
}

const std::string& TLines::operator[](int AIndex) const {
  if (AIndex < 0 || AIndex >= Count())
    throw EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
  // The reference points into the vector, so it is good only until the next Add or Clear.
  return FLines[AIndex];
}

std::string TLines::Text() const {
  std::string result;
  for (size_t i = 0; i < FLines.size(); ++i) {
    // Separators go between lines only: "a" and "b" give "a\nb", while an empty list and a single
    // empty line both give "".
    if (i > 0) result += '\n';
    result += FLines[i];
  }
  return result;
}

// ---------------------------------------------------------------- TControl

TControl::TControl(TForm& AOwner, std::string AName, int ALeft, int ATop, int AWidth, int AHeight)
    : Name(std::move(AName)),
      Left(ALeft),
      Top(ATop),
      Width(AWidth),
      Height(AHeight),
      FOwner(AOwner) {}

void TControl::SetVisible(bool AValue) {
  if (FVisible == AValue) return;
  FVisible = AValue;
  Changed();
}

void TControl::SetEnabled(bool AValue) {
  if (FEnabled == AValue) return;
  FEnabled = AValue;
  Changed();
}

void TControl::Changed() {
  if (auto* view = FOwner.GetView()) view->ControlChanged(*this);
}

void TControl::LineAdded(int AIndex) {
  if (auto* view = FOwner.GetView()) view->LineAdded(*this, AIndex);
}

void TControl::LinesCleared() {
  if (auto* view = FOwner.GetView()) view->LinesCleared(*this);
}

// ---------------------------------------------------------------- controls

TButton::TButton(TForm& AOwner, std::string AName, int ALeft, int ATop, int AWidth, int AHeight)
    : TControl(AOwner, std::move(AName), ALeft, ATop, AWidth, AHeight) {}

void TButton::SetCaption(const std::string& AValue) {
  if (FCaption == AValue) return;
  FCaption = AValue;
  Changed();
}

bool TButton::Click() {
  if (!GetEnabled()) return false;
  // The handler is optional: an enabled button without one still returns true. An exception from
  // the handler reaches the caller.
  if (OnClick) OnClick();
  return true;
}

TEdit::TEdit(TForm& AOwner, std::string AName, int ALeft, int ATop, int AWidth, int AHeight)
    : TControl(AOwner, std::move(AName), ALeft, ATop, AWidth, AHeight) {}

void TEdit::SetText(const std::string& AValue) {
  if (FText == AValue) return;
  FText = AValue;
  Changed();
}

TComboBox::TComboBox(TForm& AOwner, std::string AName, int ALeft, int ATop, int AWidth, int AHeight)
    : TControl(AOwner, std::move(AName), ALeft, ATop, AWidth, AHeight), Items(*this) {}

void TComboBox::SetItemIndex(int AValue) {
  // With 3 items, 3 and -2 both become -1, and the view is told only if something was selected
  // before.
  if (AValue < -1 || AValue >= Items.Count()) AValue = -1;
  if (AValue == FItemIndex) return;
  FItemIndex = AValue;
  Changed();
}

void TComboBox::LinesCleared() {
  // No items, nothing selected; the view re-reads both.
  FItemIndex = -1;
  // The index is reset before this call, so the view never sees an empty list with an old
  // selection.
  TControl::LinesCleared();
}

std::string TComboBox::GetText() const {
  int index = GetItemIndex();
  // A non-negative index is in range here, since SetItemIndex checks it and lines are removed only
  // by Clear, which resets it.
  return index < 0 ? std::string() : Items[index];
}

TMemo::TMemo(TForm& AOwner, std::string AName, int ALeft, int ATop, int AWidth, int AHeight)
    : TControl(AOwner, std::move(AName), ALeft, ATop, AWidth, AHeight), Lines(*this) {}

TLabel::TLabel(TForm& AOwner, std::string AName, int ALeft, int ATop, int AWidth, int AHeight)
    : TControl(AOwner, std::move(AName), ALeft, ATop, AWidth, AHeight) {}

void TLabel::SetCaption(const std::string& AValue) {
  if (FCaption == AValue) return;
  FCaption = AValue;
  Changed();
}

// ---------------------------------------------------------------- TForm

TForm::TForm(std::string AName) : Name(std::move(AName)) {}

TForm::~TForm() {
  // A derived form normally called this already; the flag must be set before
  // the controls go, in any case.
  FDestroying = true;
  // The controls are destroyed after this body, so anything they still report finds no view.
  FView = nullptr;
}

void TForm::SetCaption(const std::string& AValue) {
  if (FCaption == AValue) return;
  FCaption = AValue;
  if (FView) FView->FormChanged();
}

void TForm::Adopt(std::unique_ptr<TControl> AControl) {
  // Checked before the list changes: on a duplicate the form stays as it was and the new control
  // is freed with AControl.
  if (FindControl(AControl->Name))
    throw EListError("A control named " + AControl->Name + " already exists");
  FControls.push_back(std::move(AControl));
}

TControl* TForm::FindControl(const std::string& AName) const {
  for (auto& c : FControls)
    if (c->Name == AName) return c.get();
  return nullptr;
}

TControl& TForm::Controls(int AIndex) const {
  if (AIndex < 0 || AIndex >= ControlCount())
    throw EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
  return *FControls[AIndex];
}

void TForm::DoCreate() {
  if (FCreated) return;
  // Set before the handler runs, so OnCreate is not repeated even if it throws or calls DoCreate
  // again.
  FCreated = true;
  if (OnCreate) OnCreate();
}

void TForm::Close() {
  if (FClosed) return;
  // Closed before the handler runs, so a handler that closes again (or a
  // command queued behind this one) does nothing.
  FClosed = true;
  try {
    if (OnClose) OnClose();
  } catch (...) {
    // The form counts as closed even when OnClose fails, so the view is told before the exception
    // goes on to the caller.
    if (FView) FView->FormClosed();
    throw;
  }
  if (FView) FView->FormClosed();
}

void TForm::BeginDestroy() {
  if (FDestroying) return;
  FDestroying = true;
  if (OnDestroy) OnDestroy();
}

}  // namespace kzt
