// The server program's real window on a virtual X server: drawn at the
// form's size, centred, with its controls where the form puts them, after
// the form has started its server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "apps/server/kztTarvenelServer_Form.h"
#include "platform/MainThread.h"
#include "platform/forms/FormsFltk.h"
#include "server/kztWebSocket_Server.h"

// After the rest: FLTK's drawing headers bring in the X headers' macros.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include "tests/support/FormsWindowTesting.h"
#include "tests/support/kztTestPorts.h"

namespace kzt {
namespace {

using formtest::IsGrey;
using formtest::IsWhite;
using formtest::PixelAt;

bool WaitFor(const std::function<bool()>& ACondition) {
  return formtest::HandleEventsUntil(ACondition);
}

// A port the form can be given (it takes its port as text from 1 to 65535, so not 0), free
// on every address, as the demo server listens on them all.
int FreePort() {
  const int port = test::FreePort(INADDR_ANY);
  EXPECT_NE(port, 0);
  return port;
}

TEST(TarvenelServerWindow, IsDrawnAtTheFormsSize) {
  MainThread::Install();
  fl_open_display();
  {
    TForm16 f;
    f.txtPort->SetText(std::to_string(FreePort()));
    f.DoCreate();
    ASSERT_TRUE(f.Server->GetActive());

    TFormFltkView view(f);
    view.Show();
    Fl_Double_Window* w = view.Window();
    ASSERT_TRUE(WaitFor([&] { return w->shown() && w->visible() && fl_xid(w) != 0; }));
    EXPECT_EQ(f.ClientWidth, 483);
    EXPECT_EQ(f.ClientHeight, 316);
    EXPECT_EQ(f.GetCaption(), "Tarvenel Server");
    formtest::ExpectWindowLaidOutAsForm(f, view);
    // The running server shows in the buttons.
    EXPECT_FALSE(view.Widget(*f.btnStart)->active());
    EXPECT_TRUE(view.Widget(*f.btnStop)->active());

    // Painted as laid out: the memo and the message box are white fields,
    // the spaces between controls the window's grey, a button is not white.
    ASSERT_TRUE(WaitFor([&] {
      return IsWhite(PixelAt(w, 128 + 168, 83 + 108)) && IsWhite(PixelAt(w, 128 + 300, 56 + 10)) &&
             IsGrey(PixelAt(w, 300, 40)) && IsGrey(PixelAt(w, 60, 200));
    })) << "window not painted as laid out";
    EXPECT_FALSE(IsWhite(PixelAt(w, 344 + 60, 25 + 12)));

    formtest::SaveScreenshotIfAsked(w);
  }
  MainThread::Shutdown();
}

}  // namespace
}  // namespace kzt
