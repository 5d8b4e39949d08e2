// Checks shared by the tests that open a form's real window on a virtual X
// server: pixels read back from the window, and the window laid out as its form.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/Forms.h"
#include "platform/MainThread.h"
#include "platform/forms/FormsFltk.h"

// After the rest: FLTK's drawing headers bring in the X headers' macros.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

namespace kzt::formtest {

// Handles window events until ACondition holds, at most ATimeOut; with
// APumpDispatcher the main-thread dispatcher's queued work runs too.
inline bool HandleEventsUntil(const std::function<bool()>& ACondition, bool APumpDispatcher = false,
                              std::chrono::seconds ATimeOut = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeOut;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Fl::wait(0.02);
    if (APumpDispatcher) MainThread::Pump(0);
  }
  return true;
}

struct TRgb {
  int R, G, B;
};

// What the X server shows at (X, Y) of the window: one pixel read back after drawing.
inline TRgb PixelAt(Fl_Window* W, int X, int Y) {
  W->make_current();
  unsigned char* p = fl_read_image(nullptr, X, Y, 1, 1);
  TRgb c{p[0], p[1], p[2]};
  delete[] p;
  return c;
}

inline bool IsWhite(TRgb c) {
  return c.R > 240 && c.G > 240 && c.B > 240;
}
inline bool IsGrey(TRgb c) {
  return c.R == c.G && c.G == c.B && c.R > 150 && c.R < 240;
}

// The shown window as the X server sees it: the form's client size and caption,
// centred when the form asks for it, every control's widget at its place and
// (where the control has one) its size.
inline void ExpectWindowLaidOutAsForm(TForm& AForm, TFormFltkView& AView) {
  Fl_Double_Window* w = AView.Window();
  Fl::flush();
  XSync(fl_display, False);
  XWindowAttributes a{};
  ASSERT_NE(XGetWindowAttributes(fl_display, fl_xid(w), &a), 0);
  EXPECT_EQ(a.width, AForm.ClientWidth);
  EXPECT_EQ(a.height, AForm.ClientHeight);
  if (AForm.Position == poScreenCenter) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(fl_display, fl_xid(w), DefaultRootWindow(fl_display), 0, 0, &rx, &ry,
                          &child);
    EXPECT_EQ(rx, (DisplayWidth(fl_display, fl_screen) - AForm.ClientWidth) / 2);
    EXPECT_EQ(ry, (DisplayHeight(fl_display, fl_screen) - AForm.ClientHeight) / 2);
  }
  EXPECT_EQ(std::string(w->label()), AForm.GetCaption());
  for (int i = 0; i < AForm.ControlCount(); ++i) {
    TControl& c = AForm.Controls(i);
    Fl_Widget* wd = AView.Widget(c);
    ASSERT_NE(wd, nullptr) << c.Name;
    EXPECT_EQ(wd->x(), c.Left) << c.Name;
    EXPECT_EQ(wd->y(), c.Top) << c.Name;
    if (c.Width > 0) {
      EXPECT_EQ(wd->w(), c.Width) << c.Name;
      EXPECT_EQ(wd->h(), c.Height) << c.Name;
    }
  }
}

// For a look by eye: with KZT_FORMS_SCREENSHOT=<file> in the environment, the
// window is kept there as a PPM image.
inline void SaveScreenshotIfAsked(Fl_Window* W) {
  const char* path = std::getenv("KZT_FORMS_SCREENSHOT");
  if (!path) return;
  W->make_current();
  unsigned char* img = fl_read_image(nullptr, 0, 0, W->w(), W->h());
  ASSERT_NE(img, nullptr);
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << W->w() << " " << W->h() << "\n255\n";
  out.write(reinterpret_cast<const char*>(img), std::streamsize(W->w()) * W->h() * 3);
  delete[] img;
}

}  // namespace kzt::formtest
