/*
 * Tests the run-time OpenSSL loader against stub shared libraries that are compiled on the spot
 * from the loader's own entry table. A test builds stubs in a temporary folder, then forks a child
 * that points the loader at that folder, starts it and sends back one line of text for the parent
 * to compare. The fork matters because a load lasts for the life of the process, so each scenario
 * needs a process in which nothing is loaded yet. The last two tests start the loader in the test
 * process itself, on the system's library, and therefore come after the tests that fork.
 */
#include "platform/net/kztIdSSLOpenSSLHeaders.h"
#include "tests/support/kztTestShell.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace kzt;
namespace fs = std::filesystem;

namespace {

using kzt::test::RunShell;

// A folder of stub OpenSSL libraries: each exports the names asked for as
// functions that return 1, with a few start-up entries answering as set.
class StubFolder {
 public:
  StubFolder() {
    // mkdtemp writes the final name over the X's, so the template must be a writable array; Dir
    // then takes a copy of it.
    char tmpl[] = "/tmp/kzt-ossl-stub-XXXXXX";
    Dir = ::mkdtemp(tmpl);
    // File names are appended to Dir directly, and the expected failure texts rely on this slash
    // too.
    Dir += '/';
  }
  ~StubFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  // The names one library of a generation requires, without AOmit.
  static std::set<std::string> Required(int AGeneration, bool ATLS,
                                        const std::set<std::string>& AOmit = {}) {
    std::set<std::string> names;
    for (const auto& e : kztOpenSSLEntries()) {
      // Bit n of the mask stands for generation n: for generation 2 the test is against 4, so an
      // entry with mask 6 is required by generations 1 and 2 but not by 0.
      if (e.TLSLibrary != ATLS || !(e.RequiredMask & (1u << AGeneration))) continue;
      if (std::string(e.Name) == "ERR_remove_state") continue;  // only without its successor
      if (!AOmit.count(e.Name)) names.insert(e.Name);
    }
    // Added after the filter, so AOmit cannot take this name out.
    if (!ATLS) names.insert("ERR_remove_thread_state");
    return names;
  }

  // Writes one C function per name and compiles them into a shared library. AVersion and
  // ALibraryInit matter only if ANames holds the function that returns them; otherwise they have
  // no effect.
  void Build(const std::string& AFile, const std::set<std::string>& ANames,
             unsigned long AVersion = 0x1010107fUL, int ALibraryInit = 1) {
    const std::string src = Dir + AFile + ".c";
    std::ofstream c(src);
    for (const auto& n : ANames) {
      if (n == "OpenSSL_version_num")
        c << "unsigned long " << n << "(void) { return " << AVersion << "UL; }\n";
      else if (n == "SSL_library_init")
        c << "int " << n << "(void) { return " << ALibraryInit << "; }\n";
      else if (n == "CRYPTO_num_locks")
        c << "int " << n << "(void) { return 4; }\n";
      else
        c << "int " << n << "(void) { return 1; }\n";
    }
    // Closing flushes the stream; without it the compiler could read a source cut short.
    c.close();
    const std::string cmd = std::string(KZT_C_COMPILER) + " -shared -fPIC -w -o '" + Dir + AFile +
                            "' '" + src + "' 2>&1";
    const std::string out = RunShell(cmd);
    // A failed assertion returns from Build only, and the calling test goes on. The compiler's
    // messages are in the output because the command joins stderr to it.
    ASSERT_TRUE(fs::exists(Dir + AFile)) << out;
  }

  // Both libraries of a generation under the given file names.
  void BuildGeneration(int AGeneration, const std::string& ACryptoFile, const std::string& ATLSFile,
                       const std::set<std::string>& AOmit = {},
                       unsigned long AVersion = 0x1010107fUL, int ALibraryInit = 1) {
    Build(ACryptoFile, Required(AGeneration, false, AOmit), AVersion, ALibraryInit);
    Build(ATLSFile, Required(AGeneration, true, AOmit), AVersion, ALibraryInit);
  }

  std::string Dir;
};

// Runs AWork in a child process (the loader's state is process-wide and
// never unloads) and returns the text it reports.
std::string InChild(const std::function<std::string()>& AWork) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  // The child leaves through _exit, so no destructor of the copied test runs there and the
  // parent's stub folder stays on disk. A gtest failure raised in the child is counted in the
  // child's copy only, so whatever matters has to be in the returned text.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = AWork();
    } catch (const std::exception& e) {
      out = std::string("exception: ") + e.what();
    }
    size_t off = 0;
    // write may take fewer bytes than it was given, so the rest is sent from the new offset.
    while (off < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The read loop ends when no write end of the pipe is open any more, which is why the parent has
  // closed its own first.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // The child is reaped after its output is drained: waiting first could hang both sides once the
  // text exceeds what the pipe holds. The status is not looked at; a child that crashes shows up
  // as missing text.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Sets the generation and folder before the start, since the load works from them. Returns either
// a "started" line or the loader's failure text, so one string comparison covers both outcomes.
std::string Start(int AGeneration, const std::string& AFolder) {
  OpenSSLAPIVersion = static_cast<uint8_t>(AGeneration);
  kztSetOpenSSLLibraryFolder(AFolder);
  if (kztStartOpenSSL())
    return "started gen=" + std::to_string(kztLoadedOpenSSLAPIVersion()) +
           " version=" + std::to_string(OpenSSLLibraryVersion.load()) +
           " tls13=" + (kztIsTLSv1_3Available() ? "1" : "0");
  return kztOpenSSLLoadFailureText();
}

// Both arrays are indexed by generation: 0, 1 for 1.1 and 2 for 3.0.
const std::string kCrypto[3] = {"libcrypto.so.1.0.0", "libcrypto.so.1.1", "libcrypto.so.3"};
const std::string kTLS[3] = {"libssl.so.1.0.0", "libssl.so.1.1", "libssl.so.3"};

}  // namespace

TEST(OpenSSLLoader, EachGenerationLoadsFromItsOwnFileNames) {
  struct Case {
    int Generation;
    std::string Expected;
  };
  // The version is reported in decimal, hence to_string: 0x1010107f reads 269488255 and 0x30000020
  // reads 805306400. Generation 0 reports 0 although the stubs are built with a non-zero AVersion.
  const Case cases[] = {
      {0, "started gen=0 version=0 tls13=0"},
      {1, "started gen=1 version=" + std::to_string(0x1010107fUL) + " tls13=1"},
      {2, "started gen=2 version=" + std::to_string(0x30000020UL) + " tls13=1"},
  };
  for (const auto& c : cases) {
    StubFolder stubs;
    stubs.BuildGeneration(c.Generation, kCrypto[c.Generation], kTLS[c.Generation], {},
                          c.Generation == 2 ? 0x30000020UL : 0x1010107fUL);
    EXPECT_EQ(InChild([&] { return Start(c.Generation, stubs.Dir); }), c.Expected)
        << "generation " << c.Generation;
  }
}

TEST(OpenSSLLoader, MissingLibrariesAreNamedWithTheirFolder) {
  StubFolder stubs;
  stubs.Build(kCrypto[2], StubFolder::Required(2, false));  // no TLS library beside it
  EXPECT_EQ(InChild([&] { return Start(2, stubs.Dir); }),
            "Could not load SSL library.\r\n***PATH*** " + stubs.Dir +
                "\r\n***VERSION*** \r\n***METHODS*** \"Failed to load " + stubs.Dir +
                "libssl.so.3.\"");
  // With neither library present, only the crypto library is named in the expected text.
  StubFolder empty;
  EXPECT_EQ(InChild([&] { return Start(1, empty.Dir); }),
            "Could not load SSL library.\r\n***PATH*** " + empty.Dir +
                "\r\n***VERSION*** \r\n***METHODS*** \"Failed to load " + empty.Dir +
                "libcrypto.so.1.1.\"");
}

TEST(OpenSSLLoader, TheFallbackTLSNameIsTried) {
  StubFolder stubs;
  stubs.BuildGeneration(1, kCrypto[1], "libssl32.so");
  // rfind from position 0 is a prefix test. Nothing is built under kTLS[1], so the start has to
  // come from the other name.
  EXPECT_EQ(InChild([&] { return Start(1, stubs.Dir); }).rfind("started gen=1", 0), 0u);
}

TEST(OpenSSLLoader, MissingRequiredNamesAreListed) {
  struct Case {
    int Generation;  // requested and built
    int BuiltAs;     // the generation whose names the stubs export
    std::set<std::string> Omit;
    std::string Methods;  // the expected METHODS list
  };
  const Case cases[] = {
      // 1.1 libraries under the 3.0 names: the renamed entries are missing.
      {2,
       1,
       {},
       "SSL_get1_peer_certificate,X509_NAME_hash_ex,EVP_MD_get_type,EVP_MD_get_size,"
       "EVP_MD_get_block_size"},
      {0, 0, {"SSL_library_init", "sk_num"}, "SSL_library_init,sk_num"},
      {1, 1, {"OPENSSL_sk_value", "TLS_method"}, "TLS_method,OPENSSL_sk_value"},
      {2, 2, {"EVP_DigestFinal_ex"}, "EVP_DigestFinal_ex"},
  };
  for (const auto& c : cases) {
    StubFolder stubs;
    // The exported names follow BuiltAs while the file names follow Generation, so the loader
    // finds the files and fails on their contents.
    stubs.BuildGeneration(c.BuiltAs, kCrypto[c.Generation], kTLS[c.Generation], c.Omit);
    const std::string text = InChild([&] { return Start(c.Generation, stubs.Dir); });
    const std::string methods = "***METHODS*** ";
    const size_t at = text.find(methods);
    ASSERT_NE(at, std::string::npos) << text;
    // The order is the table's; compare as sets.
    auto split = [](const std::string& s) {
      std::set<std::string> out;
      size_t start = 0;
      // The bound includes s.size() so that the last piece is taken: for "a,b" the starts are 0
      // and 2, then 4 ends the loop. An empty text gives a set holding one empty string, which
      // matches none of the expected lists.
      while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        out.insert(s.substr(start, comma - start));
        start = comma + 1;
      }
      return out;
    };
    EXPECT_EQ(split(text.substr(at + methods.size())), split(c.Methods)) << text;
  }
}

TEST(OpenSSLLoader, WindowsOnlyRandomEntriesAreOptional) {
  StubFolder stubs;
  stubs.BuildGeneration(0, kCrypto[0],
                        kTLS[0]);  // the stubs never export RAND_screen or RAND_event
  EXPECT_EQ(InChild([&] { return Start(0, stubs.Dir); }), "started gen=0 version=0 tls13=0");
}

TEST(OpenSSLLoader, FailedLibraryInitOfTheOldGenerationDoesNotStart) {
  StubFolder stubs;
  // The last 0 makes SSL_library_init fail while every required name is present, so the failure
  // text has no path or method part.
  stubs.BuildGeneration(0, kCrypto[0], kTLS[0], {}, 0, 0);
  EXPECT_EQ(InChild([&] {
              std::string r = Start(0, stubs.Dir);
              return r + (kztIsOpenSSLLoaded() ? " loaded" : " not loaded");
            }),
            "Could not load SSL library. not loaded");
}

TEST(OpenSSLLoader, TheGenerationIsFrozenOnceStarted) {
  StubFolder stubs;
  stubs.BuildGeneration(1, kCrypto[1], kTLS[1]);
  EXPECT_EQ(
      InChild([&] {
        std::string r = Start(1, stubs.Dir);
        // Gone files and another generation change nothing after a start.
        std::error_code ec;
        // An open library stays mapped after its file is removed; a second attempt to open it by
        // this path would fail and show in the result.
        fs::remove(stubs.Dir + kCrypto[1], ec);
        OpenSSLAPIVersion = 0;
        r += kztStartOpenSSL() ? " again" : " failed";
        r += kztLoadOpenSSLFunctions() ? " table" : " no-table";
        r += " gen=" + std::to_string(kztLoadedOpenSSLAPIVersion());
        r += kztIsTLSv1_3Available() ? " tls13" : " no-tls13";
        return r;
      }),
      "started gen=1 version=" + std::to_string(0x1010107fUL) + " tls13=1 again table gen=1 tls13");
}

// A component that asks for another generation once one has loaded gets a
// clear error instead of running on the loaded one; asking for the loaded
// one is fine.
TEST(OpenSSLLoader, AnotherGenerationAskedForAfterALoadIsRefused) {
  StubFolder stubs;
  stubs.BuildGeneration(1, kCrypto[1], kTLS[1]);
  EXPECT_EQ(InChild([&] {
              std::string r = Start(1, stubs.Dir);
              kztRequestOpenSSLAPIVersion(1);
              r += " same";
              try {
                kztRequestOpenSSLAPIVersion(2);
                // Reached only if the request does not throw; the marker then makes the mismatch
                // readable.
                r += " other accepted";
              } catch (const EIdOSSLCouldNotLoadSSLLibrary& e) {
                r += std::string(" refused: ") + e.what();
              }
              return r;
            }),
            "started gen=1 version=" + std::to_string(0x1010107fUL) +
                " tls13=1 same refused: OpenSSL API generation 3.0 was asked for, but generation "
                "1.1 is loaded already; a process loads one generation only.");
}

TEST(OpenSSLLoader, AFailedLoadCanBeRepeated) {
  StubFolder stubs;
  EXPECT_EQ(InChild([&] {
              // 27 characters are exactly "Could not load SSL library." and 13 are "started
              // gen=1"; the cut drops the temporary path and the version.
              std::string r = Start(1, stubs.Dir).substr(0, 27);
              // Built inside the child, between two starts of the same process, so the second
              // start meets the state the failed one left.
              stubs.BuildGeneration(1, kCrypto[1], kTLS[1]);
              return r + "|" + Start(1, stubs.Dir).substr(0, 13);
            }),
            "Could not load SSL library.|started gen=1");
}

TEST(OpenSSLLoader, DigestsOfTheSystemLibraryMatchTheCommandLineTool) {
  OpenSSLAPIVersion = 2;
  ASSERT_TRUE(kztStartOpenSSL()) << kztOpenSSLLoadFailureText();
  EXPECT_GE(OpenSSLLibraryVersion.load(), 0x30000000u);
  char tmpl[] = "/tmp/kzt-dgst-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string data;
  // The step 7 is odd, so the low byte runs through all 256 values, zero included, before it
  // repeats.
  for (int i = 0; i < 3000; ++i) data += static_cast<char>(i * 7 + 3);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  struct Case {
    const char* Name;
    EVP_MD_CTX* (*New)();
  };
  const Case cases[] = {
      {"md5", kztNewDigestContextMD5},       {"sha1", kztNewDigestContextSHA1},
      {"sha224", kztNewDigestContextSHA224}, {"sha256", kztNewDigestContextSHA256},
      {"sha384", kztNewDigestContextSHA384}, {"sha512", kztNewDigestContextSHA512}};
  for (const auto& c : cases) {
    EVP_MD_CTX* ctx = c.New();
    kztUpdateDigest(ctx, data.data(), 1000);
    // 1000 is not a multiple of the 64- or 128-byte digest blocks, so the second update has to
    // continue a partly filled block.
    kztUpdateDigest(ctx, data.data() + 1000, data.size() - 1000);
    const auto md = kztFinishDigest(ctx);
    std::string hex;
    char b[3];
    for (uint8_t x : md) {
      std::snprintf(b, sizeof b, "%02x", x);
      hex += b;
    }
    // With -r the tool prints the digest first, then a space and the file name, so the text before
    // the first space is the hex to compare.
    std::string tool = RunShell(std::string("openssl dgst -") + c.Name + " -r " + tmpl);
    EXPECT_EQ(hex, tool.substr(0, tool.find(' '))) << c.Name;
  }
  ::unlink(tmpl);
}

TEST(OpenSSLLoader, PushedErrorsCarryTheirLibrary) {
  ASSERT_TRUE(kztStartOpenSSL());
  const auto& f = kztOpenSSL();
  f.p_ERR_clear_error();
  kztPushSSLError(0, 65);
  // 20 is OpenSSL's library number for SSL, and 11 below is the one for X509. Peeking leaves the
  // error queued, so library and reason are read from the same entry.
  EXPECT_EQ(ERR_GET_LIB(f.p_ERR_peek_last_error()), 20);
  EXPECT_EQ(ERR_GET_REASON(f.p_ERR_peek_last_error()), 65);
  kztPushX509Error(0, 104);
  EXPECT_EQ(ERR_GET_LIB(f.p_ERR_peek_last_error()), 11);
  // Leaves this thread's error queue empty for whatever runs next.
  f.p_ERR_clear_error();
}
