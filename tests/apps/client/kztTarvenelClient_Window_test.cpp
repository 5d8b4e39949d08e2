// threads
// The client program's real window on a virtual X server: drawn at the
// form's size with every control in place, and live: a press on Connect
// reaches a server, the log shows what arrives and the buttons follow.
// A screenshot is left in the working folder as TarvenelClientWindow.ppm.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "apps/client/kztTarvenelClient_Form.h"
#include "core/kztWebSocket_Classes_Indy.h"
#include "platform/MainThread.h"
#include "platform/forms/FormsFltk.h"
#include "tests/support/kztClientTestPeers.h"

// After the rest: FLTK's drawing headers bring in the X headers' macros.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include "tests/support/FormsWindowTesting.h"

namespace kzt {
namespace {

using formtest::IsGrey;
using formtest::IsWhite;
using formtest::PixelAt;

bool WaitFor(const std::function<bool()>& ACondition) {
  return formtest::HandleEventsUntil(ACondition, true);
}

// Dark pixels (text) in a rectangle of the window, read back from the X server.
int DarkPixels(Fl_Window* W, int X, int Y, int AWidth, int AHeight) {
  W->make_current();
  unsigned char* p = fl_read_image(nullptr, X, Y, AWidth, AHeight);
  int dark = 0;
  for (int i = 0; i < AWidth * AHeight; ++i)
    if (p[3 * i] < 100 && p[3 * i + 1] < 100 && p[3 * i + 2] < 100) ++dark;
  delete[] p;
  return dark;
}

std::string HeaderValue(const std::string& AHead, const std::string& AName) {
  const size_t at = AHead.find("\r\n" + AName + ": ");
  if (at == std::string::npos) return {};
  const size_t from = at + 4 + AName.size();
  return AHead.substr(from, AHead.find("\r\n", from) - from);
}

class TarvenelClientWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    MainThread::Install();
    fl_open_display();
  }
  void TearDown() override { MainThread::Shutdown(); }
};

TEST_F(TarvenelClientWindow, DrawnAsLaidOutAndFollowsTheLink) {
  test::TRawListener server;
  ASSERT_GT(server.Port, 0);
  TForm16 form;
  TFormFltkView view(form);
  form.DoCreate();
  form.txtPort->SetText(std::to_string(server.Port));
  view.Show();
  Fl_Double_Window* w = view.Window();
  ASSERT_TRUE(WaitFor([&] { return w->shown() && w->visible() && fl_xid(w) != 0; }));
  EXPECT_EQ(form.ClientWidth, 642);
  EXPECT_EQ(form.ClientHeight, 286);
  EXPECT_EQ(form.GetCaption(), "Tarvenel Client");
  formtest::ExpectWindowLaidOutAsForm(form, view);
  Fl_Widget* connect = view.Widget(*form.btnConnect);
  Fl_Widget* disconnect = view.Widget(*form.btnDisconnect);
  EXPECT_TRUE(connect->active());
  EXPECT_FALSE(disconnect->active());

  // Painted (an undrawn window reads black): the empty log is a white field,
  // a spot without a control the window's grey; the captions and the edits'
  // texts show as dark pixels.
  ASSERT_TRUE(WaitFor([&] { return IsWhite(PixelAt(w, 300, 150)) && IsGrey(PixelAt(w, 10, 150)); }))
      << "window not painted";
  EXPECT_EQ(DarkPixels(w, 30, 80, 590, 180), 0);
  EXPECT_GT(DarkPixels(w, 24, 25, 75, 25), 10);
  EXPECT_GT(DarkPixels(w, 114, 27, 121, 21), 10);

  // A press on Connect, as the user makes it.
  connect->do_callback();
  const int fd = server.Accept();
  ASSERT_GE(fd, 0);
  const std::string head = test::ReadHead(fd);
  EXPECT_EQ(HeaderValue(head, "Authorization"), "Basic dXNlci0xOmtlc3RyZWwtOTE=");
  test::WriteAll(fd,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                     TkztWSHandshake::AcceptKey(HeaderValue(head, "Sec-WebSocket-Key")) +
                     "\r\n\r\n");
  test::WriteAll(fd, test::ServerFrame(0x81, "Ilse Varga has logged in."));
  ASSERT_TRUE(WaitFor([&] { return form.Log->Lines.Count() == 2; }));
  EXPECT_EQ(form.Log->Lines.Text(), "#connected\nIlse Varga has logged in.");
  EXPECT_FALSE(connect->active());
  EXPECT_TRUE(disconnect->active());
  ASSERT_TRUE(WaitFor([&] { return DarkPixels(w, 30, 80, 590, 180) > 50; }))
      << "the log's lines are not drawn";

  std::ofstream out("TarvenelClientWindow.ppm", std::ios::binary);
  w->make_current();
  unsigned char* img = fl_read_image(nullptr, 0, 0, w->w(), w->h());
  ASSERT_NE(img, nullptr);
  out << "P6\n" << w->w() << " " << w->h() << "\n255\n";
  out.write(reinterpret_cast<const char*>(img), std::streamsize(w->w()) * w->h() * 3);
  delete[] img;

  disconnect->do_callback();
  ASSERT_TRUE(WaitFor([&] { return connect->active() && !disconnect->active(); }));
  close(fd);
}

}  // namespace
}  // namespace kzt
