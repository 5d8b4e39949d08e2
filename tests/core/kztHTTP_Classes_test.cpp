/*
 * Checks how the token component passes results to its user: the Do methods forward their strings
 * to whichever handler is set, and do nothing when none is.
 */
#include "core/kztHTTP_Classes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kzt {
namespace {

class FakeProvider : public TkztHTTPComponentClientAuthToken_Base {
 public:
  // Reports a fixed token at once, so the handler has run by the time Start returns.
  void Start() override { DoAuthToken("Bearer", "tok", "raw"); }
};

TEST(HTTPClasses, DoAuthTokenCallsTheHandlerWithTheComponentAsSender) {
  FakeProvider p;
  p.Start();  // no handler: nothing happens
  TkztHTTPComponentClientAuthToken_Base* sender = nullptr;
  std::string got;
  p.SetOnAuthToken([&](TkztHTTPComponentClientAuthToken_Base* s, const std::string& type,
                       const std::string& token, const std::string& data) {
    sender = s;
    got = type + "|" + token + "|" + data;
  });
  p.Start();
  // The sender is the component itself, not a copy.
  EXPECT_EQ(sender, &p);
  EXPECT_EQ(got, "Bearer|tok|raw");
}

TEST(HTTPClasses, DoAuthTokenErrorCallsItsHandlerAndLetsItsExceptionThrough) {
  FakeProvider p;
  p.DoAuthTokenError("e", "d", "x");  // no handler: nothing happens
  std::string got;
  p.SetOnAuthTokenError([&](TkztHTTPComponentClientAuthToken_Base*, const std::string& e,
                            const std::string& d, const std::string& x) {
    got = e + "|" + d + "|" + x;
    // The exception must reach the caller of DoAuthTokenError; got is filled first to prove the
    // handler ran.
    throw std::runtime_error("from handler");
  });
  EXPECT_THROW(p.DoAuthTokenError("JWT Error", "empty", ""), std::runtime_error);
  EXPECT_EQ(got, "JWT Error|empty|");
  EXPECT_EQ(p.GetRefreshTokenAfter(), 0);
}

}  // namespace
}  // namespace kzt
