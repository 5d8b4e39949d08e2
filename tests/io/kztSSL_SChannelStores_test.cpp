// Where the SChannel certificate stores live when HOME is not set: each case runs in a
// child process of its own (a changed environment and user stay out of the test process).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "io/kztSSL_SChannel.h"

namespace kzt {
namespace {

// Runs ABody in a child process with HOME unset (and, when AUid is not
// negative, as that user) and returns the text it gives back.
std::string InChild(int AUid, const std::function<std::string()>& ABody) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::unsetenv("HOME");
    std::string out;
    if (AUid >= 0 && ::setresuid(AUid, AUid, AUid) != 0) {
      out = "setresuid failed";
    } else {
      kztSetCertStoreRoot("");
      out = ABody();
    }
    ssize_t written = ::write(pipeFds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST(SChannelStores, WithoutHOMETheHomeComesFromTheUserDatabase) {
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  const std::string expected = std::string(entry->pw_dir) + "/.kzt/certstores";
  EXPECT_EQ(InChild(-1, [] { return kztCertStoreRoot(); }), expected);
}

// A user the database does not know, without HOME: no store folder at all
// (never a shared one such as /tmp, where anyone could plant a root), and a
// channel start says why it cannot go on.
TEST(SChannelStores, WithoutAnyHomeAChannelStartFailsClearly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user the database does not know";
  constexpr int kUnknownUser = 3999999;
  ASSERT_EQ(::getpwuid(kUnknownUser), nullptr);
  const std::string out = InChild(kUnknownUser, [] {
    kztSSLStopSSPI();  // a start inherited from this process would hide the check
    std::string result = "root=[" + kztCertStoreRoot() + "] ";
    // No store opens, whatever folder it would have been.
    result += CertOpenSystemStoreW(0, "Root") ? "store opened " : "no store ";
    TkztSChannelCertificate certificate;
    TSSLInfo* info = kztSSLInit(-1, certificate, "localhost", "", nullptr, tls1_2);
    result += info ? "started" : "error=" + kztSSLErrorText;
    kztSSLFree(info);
    return result;
  });
  EXPECT_EQ(out, std::string("root=[] no store error=") + kztCertStoreRootError);
}

}  // namespace
}  // namespace kzt
