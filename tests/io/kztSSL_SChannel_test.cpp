// threads: the SChannel client against openssl s_server and gnutls-serv
#include "io/kztSSL_SChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "io/kztSSL_SChannel_Indy.h"
#include "platform/net/IdCustomTransparentProxy.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdTCPClient.h"
#include "tests/io/kztSChannelTestPeers.h"
#include "tests/support/kztTestThreads.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using kzt_sc::TGnuTLSServer;
using kzt_sc::TOpenSSLServer;
using kzt_sc::TPeer;
using kzt_sc::TSChannelCerts;

// Made on the first call and shared by every fixture test that follows, so the certificates are
// generated once per process. Tests should treat the files as read-only, because a changed file
// would reach all later tests.
TSChannelCerts& Certs() {
  static TSChannelCerts certs;  // removed with its folder at exit
  return certs;
}

// Runs the handshake tests against real peer processes. The store root, the system roots file and
// the legacy override are set through free functions and outlive a single handler, so they are put
// back to known values around each test.
class SChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so missing certificates are not
    // reported as a string of failed handshakes.
    ASSERT_TRUE(Certs().Ok) << "certificates were not made";
    kztSetCertStoreRoot(Certs().Stores);
    kztSetSystemRootsFile("");
    kztSetLegacyWindowsOverride(-1);
  }
  // Reset here as well, because a test that leaves early through a failed ASSERT, or that ends
  // with the override at 0 or 1, would otherwise pass its choice on to tests without this fixture.
  void TearDown() override { kztSetLegacyWindowsOverride(-1); }

  // A client over the SChannel handler; AConfigure sets it up before the
  // connect.
  std::unique_ptr<TIdTCPClient> Connect(
      int APort, const std::function<void(TkztIdSSLIOHandlerSocketSChannel&)>& AConfigure = {},
      const std::string& AHost = "localhost") {
    auto client = std::make_unique<TIdTCPClient>();
    auto handler = std::make_shared<TkztIdSSLIOHandlerSocketSChannel>();
    // The handler starts out with tls1_0, so this clears the choice before AConfigure runs. A test
    // that needs a fixed version sets it in AConfigure, which comes later and wins.
    handler->TLSVersion = tlsUndefined;
    // With pass-through off the TLS handshake is part of the connect, which is why the failure
    // tests below expect their exceptions from Connect itself.
    handler->SetPassThroughMode(false);
    if (AConfigure) AConfigure(*handler);
    client->IOHandler = handler;
    client->Host = AHost;
    client->Port = static_cast<TIdPort>(APort);
    // Both limits are in milliseconds: 5 seconds to connect and 10 seconds for a read that names
    // no timeout, so a silent peer fails the test instead of hanging it.
    client->ConnectTimeout = 5000;
    client->ReadTimeout = 10000;
    client->Connect();
    return client;
  }
  // The unchecked downcast holds only for clients made by Connect, which installs exactly this
  // handler type. The reference must not be used once the client is gone, unless something else
  // still holds the handler.
  static TkztIdSSLIOHandlerSocketSChannel& Handler(TIdTCPClient& AClient) {
    return static_cast<TkztIdSSLIOHandlerSocketSChannel&>(*AClient.IOHandler);
  }
  // Only the certificate varies. All the server certificates used here are paired with the same
  // server.key, so a new one has to be issued for that key.
  std::vector<std::string> ServerCert(const std::string& ACert = "server.pem") {
    return {"-cert", Certs().File(ACert), "-key", Certs().File("server.key")};
  }
};

// A is taken by value, so the appended copy is returned and the caller's list stays as it was.
std::vector<std::string> Join(std::vector<std::string> A, const std::vector<std::string>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// ---- Pure pieces ---------------------------------------------------------------------

TEST(SChannelAlgorithms, TableLookups) {
  // The lookup is exact and case-sensitive: calg_aes_256 gives 0 although CALG_AES_256 is known. 0
  // is also the answer for an unknown or empty name, so callers can test for it.
  struct Case {
    const char* Name;
    ALG_ID Value;
  } cases[] = {{"CALG_AES_256", 0x6610},
               {"CALG_AES", 0x6611},
               {"CALG_ECDH_EPHEM", 0xAE06},
               {"CALG_SHA1", 0x8004},
               {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF},
               {"CALG_OID_INFO_PARAMETERS", 0xFFFFFFFE},
               {"calg_aes_256", 0},
               {"CALG_CHACHA20", 0},
               {"", 0}};
  for (auto& c : cases) EXPECT_EQ(kztSSLCipherId(c.Name), c.Value) << c.Name;
  EXPECT_EQ(kztSSLCipherName(0x8004), "CALG_SHA");  // first of the two in table order
  EXPECT_EQ(kztSSLCipherName(0x1234), "");
}

TEST(SChannelConnectionInfo, ProtocolBits) {
  // Each bit is matched on its own. An unlisted one such as 0x40 has to give tlsUndefined and not
  // the version of its neighbour 0x80.
  struct Case {
    uint32_t Bit;
    TwsTLSVersions Version;
  } cases[] = {{0x80, tls1_0},   {0x200, tls1_1},      {0x800, tls1_2},
               {0x2000, tls1_3}, {0x40, tlsUndefined}, {0, tlsUndefined}};
  for (auto& c : cases) {
    TkztSChannelConnectionInfo info;
    info.SetProtocol(c.Bit);
    EXPECT_EQ(info.Protocol, c.Version) << c.Bit;
  }
}

TEST(SChannelVersion, LegacyRule) {
  // The build counts only within major version 10, where 20347 is the last legacy build and 20348
  // the first newer one. Major 6 is legacy despite its build, and major 11 is newer even with
  // build 0.
  struct Case {
    uint32_t Major, Build;
    bool Legacy;
  } cases[] = {{6, 9600, true},    {10, 19045, true},  {10, 20347, true},
               {10, 20348, false}, {10, 22631, false}, {11, 0, false}};
  for (auto& c : cases)
    EXPECT_EQ(kztIsLegacyWindowsVersion(c.Major, c.Build), c.Legacy) << c.Major << "." << c.Build;
  // -1 removes the override so that the detected answer is used, while 1 forces the legacy answer.
  // The last line of the test restores detection for whatever runs next.
  kztSetLegacyWindowsOverride(-1);
  EXPECT_FALSE(kztIsLegacyWindows());  // no kernel file version to read here: newer
  kztSetLegacyWindowsOverride(1);
  EXPECT_TRUE(kztIsLegacyWindows());
  kztSetLegacyWindowsOverride(-1);
}

TEST(SChannelALPN, BufferLayout) {
  TStringList list;
  list.Add("h2");
  list.Add("");
  list.Add("http/1.1");
  std::vector<uint8_t> b;
  ASSERT_TRUE(kztSSLBuildALPNBuffer(&list, b));
  // Each name takes one length byte plus its text: 1 + 2 for h2 and 1 + 8 for http/1.1, so 12
  // bytes. With the 10 header bytes the buffer is 22 bytes long.
  const uint32_t l = 3 + 9;  // the empty entry is skipped
  ASSERT_EQ(b.size(), 10 + l);
  // The little-endian size in the first four bytes leaves itself out. It counts the 4-byte
  // extension type, the 2-byte list length and the names: 4 + 2 + 12 = 18.
  EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24, static_cast<int>(l + 6));
  EXPECT_EQ(b[4], 2);
  EXPECT_EQ(b[8] | b[9] << 8, static_cast<int>(l));
  // The hex escapes end where they should because the letter h that follows them is not a hex
  // digit. A name starting with a to f would be swallowed into the escape.
  EXPECT_EQ(std::string(b.begin() + 10, b.end()), std::string("\x02h2\x08http/1.1"));

  // The buffer still holds the 22 bytes of the previous call, so these checks also show that an
  // empty list and a null list both succeed and clear old contents.
  TStringList none;
  ASSERT_TRUE(kztSSLBuildALPNBuffer(&none, b));
  EXPECT_TRUE(b.empty());
  ASSERT_TRUE(kztSSLBuildALPNBuffer(nullptr, b));
  EXPECT_TRUE(b.empty());

  // 118 bytes of names fit; one more is refused instead of overflowing.
  TStringList fits, over;
  // One length byte and 117 characters make 118, and the 10 header bytes bring the total to
  // exactly 128. The 118-character name would need 129 and makes the builder return false.
  fits.Add(std::string(117, 'a'));
  over.Add(std::string(118, 'a'));
  EXPECT_TRUE(kztSSLBuildALPNBuffer(&fits, b));
  EXPECT_EQ(b.size(), 128u);
  EXPECT_FALSE(kztSSLBuildALPNBuffer(&over, b));
}

TEST(SChannelCertificates, SettingsAndNames) {
  TkztSChannelCertificate a;
  EXPECT_TRUE(a.VerifyCertificate);  // on by default
  a.CertFilePassword = "p";
  a.CertHash = "h";
  a.CertFile = "f";
  a.CertStoreName = scsnCA;
  a.CertStorePath = scspStoreLocalMachine;
  // Verification is on by default, so only a value of false in the copy proves that Assign carried
  // this setting over.
  a.VerifyCertificate = false;
  TkztSChannelCertificate b;
  b.Assign(a);
  EXPECT_EQ(b.CertFilePassword, "p");
  EXPECT_EQ(b.CertHash, "h");
  EXPECT_EQ(b.CertFile, "f");
  EXPECT_EQ(b.CertStoreName, scsnCA);
  EXPECT_EQ(b.CertStorePath, scspStoreLocalMachine);
  EXPECT_FALSE(b.VerifyCertificate);
  EXPECT_EQ(kztSSLCertStoreName(scsnMY), "MY");
  EXPECT_EQ(kztSSLCertStoreName(scsnRoot), "Root");
  EXPECT_EQ(kztSSLCertStoreName(scsnTrust), "Trust");
  EXPECT_EQ(kztSSLCertStoreName(scsnCA), "CA");
  // The location values are flag bits above the low 16 bits, 1 and 2 shifted left by 16, and have
  // to match the constants of the Windows certificate API.
  EXPECT_EQ(kztSSLCertStoreLocation(scspStoreCurrentUser), 0x10000u);
  EXPECT_EQ(kztSSLCertStoreLocation(scspStoreLocalMachine), 0x20000u);
}

TEST(SChannelCertificates, HexDecoding) {
  // Spaces between digit pairs are skipped, so "AB cd" gives two bytes. An odd number of digits
  // and characters that are not hex digits are refused as a whole.
  struct Case {
    const char* Text;
    bool Ok;
    std::vector<uint8_t> Bytes;
  } cases[] = {{"00ff10", true, {0x00, 0xFF, 0x10}},
               {"AB cd", true, {0xAB, 0xCD}},
               {"abc", false, {}},
               {"zz", false, {}}};
  for (auto& c : cases) {
    uint8_t out[8];
    // The size goes in as the capacity of the buffer and comes back as the number of bytes
    // written. It is declared inside the loop so that each case starts again with 8.
    uint32_t size = sizeof out;
    bool ok = CryptStringToBinaryW(c.Text, 0, CRYPT_STRING_HEX, out, &size, nullptr, nullptr);
    EXPECT_EQ(ok, c.Ok) << c.Text;
    if (ok) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + size), c.Bytes) << c.Text;
    }
  }
}

TEST(SChannelModuleValues, ArePerThread) {
  kztSSLErrorText = "main";
  // The thread is joined before the checks, so its writes have certainly happened. Without the
  // join the test could pass merely because the other thread had not run yet.
  std::thread([] {
    kztSSLErrorText = "other";
    kztSSLErrorCode = 7;
  }).join();
  EXPECT_EQ(kztSSLErrorText, "main");
  EXPECT_EQ(kztSSLErrorCode, 0u);
}

// ---- Against openssl s_server ----------------------------------------------------------

struct TVersionCase {
  const char* Flag;
  TwsTLSVersions Expected;
};

TEST_F(SChannelTest, OpenSSLServerBothWaysPerVersion) {
  // The server is limited to one version while the client names none, so the version reported by
  // GetInfo can only come from the negotiation.
  const TVersionCase cases[] = {{"-tls1_2", tls1_2}, {"-tls1_3", tls1_3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Flag);
    // Text written to the server process goes out over the channel, and what the channel delivers
    // appears in its output. That is how the test observes both directions without a TLS peer of
    // its own.
    TOpenSSLServer server(Join(ServerCert(), {c.Flag, "-CAfile", Certs().File("ca.pem")}));
    ASSERT_GT(server.Port, 0);
    auto client = Connect(server.Port);
    auto& h = Handler(*client);
    client->IOHandler->Write(std::string("hello from the client\n"));
    EXPECT_TRUE(server.Peer->WaitFor("hello from the client"));
    server.Peer->Write("hello from the server\n");
    EXPECT_EQ(client->IOHandler->ReadLn(), "hello from the server");
    TkztSChannelConnectionInfo* info = h.GetInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Protocol, c.Expected);
    EXPECT_FALSE(info->Hash.empty());
    EXPECT_EQ(info, h.GetInfo());  // made once, owned by the channel
    client->Disconnect();
  }
}

TEST_F(SChannelTest, ALPNIsNegotiated) {
  // The client offers the same two names in the same order each time. The http/1.1 case therefore
  // shows that the server's choice is reported, and not simply the first name offered.
  struct Case {
    const char* ServerList;
    const char* Expected;
  } cases[] = {{"h2", "h2"}, {"http/1.1", "http/1.1"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.ServerList);
    TOpenSSLServer server(Join(ServerCert(), {"-alpn", c.ServerList}));
    ASSERT_GT(server.Port, 0);
    auto client = Connect(server.Port, [](TkztIdSSLIOHandlerSocketSChannel& h) {
      h.GetALPNProtocols().Add("h2");
      h.GetALPNProtocols().Add("http/1.1");
    });
    EXPECT_EQ(Handler(*client).GetALPNProtocol(), c.Expected);
    client->Disconnect();
  }
  // Nothing offered: nothing agreed.
  TOpenSSLServer server(Join(ServerCert(), {"-alpn", "h2"}));
  ASSERT_GT(server.Port, 0);
  auto client = Connect(server.Port);
  EXPECT_EQ(Handler(*client).GetALPNProtocol(), "");
}

TEST_F(SChannelTest, SmallRecordsInAndLargeWritesOut) {
  TOpenSSLServer server(Join(ServerCert(), {"-max_send_frag", "512", "-tls1_2"}));
  ASSERT_GT(server.Port, 0);
  auto client = Connect(server.Port);
  // 5000 bytes from the server arrive in records of 512 bytes at most.
  std::string line(4999, 'x');
  server.Peer->Write(line + "\n");
  EXPECT_EQ(client->IOHandler->ReadLn("\n", kzt::test::kEventBoundMs, 10000), line);
  // 40000 bytes out: three records of at most 16384 bytes.
  std::string big;
  for (int i = 0; i < 4000; ++i) big += "0123456789";
  // The changed last digit makes the tail "012345678!" unique in the output. Finding it proves
  // that the final part arrived: two full records carry 32768 bytes and the third the remaining
  // 7232.
  big.back() = '!';
  client->IOHandler->Write(big);
  EXPECT_TRUE(server.Peer->WaitOutput([](const std::string& O) {
    return O.find("01234567890123456789") != std::string::npos &&
           O.find("012345678!") != std::string::npos;
  }));
}

TEST_F(SChannelTest, RequiredClientCertificate) {
  // The thumbprint is a SHA-1 hash in hex, 20 bytes written as 40 digits, which is also the length
  // the hash setting demands.
  const std::string thumb = Certs().ClientThumbprint();
  ASSERT_EQ(thumb.size(), 40u);
  // Each case names a different source for the client certificate. The last one sets nothing, so
  // the certificate has to be found through the issuer names that the server sends in its request.
  struct Case {
    const char* Name;
    std::function<void(TkztSChannelCertificate&)> Set;
  } cases[] = {
      {"hash in the user's MY folder", [&](TkztSChannelCertificate& c) { c.CertHash = thumb; }},
      {"hash in the machine's MY folder (a PFX there)",
       [&](TkztSChannelCertificate& c) {
         c.CertHash = thumb;
         c.CertStorePath = scspStoreLocalMachine;
       }},
      {"PFX with a password",
       [](TkztSChannelCertificate& c) {
         c.CertFile = Certs().File("client.pfx");
         c.CertFilePassword = "secret";
       }},
      {"PFX with an empty password",
       [](TkztSChannelCertificate& c) { c.CertFile = Certs().File("client-nopass.pfx"); }},
      {"by the server's issuers", [](TkztSChannelCertificate&) {}},
  };
  for (const auto& version : {"-tls1_2", "-tls1_3"}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + " " + version);
      TOpenSSLServer server(
          Join(ServerCert(), {version, "-Verify", "1", "-CAfile", Certs().File("ca.pem")}));
      ASSERT_GT(server.Port, 0);
      auto client = Connect(server.Port,
                            [&](TkztIdSSLIOHandlerSocketSChannel& h) { c.Set(h.Certificate()); });
      // A TLS 1.3 client completes its handshake before the server has judged the client
      // certificate, so a successful Connect proves little. Only the arrival of the ping shows
      // that the server, which insists on a certificate because of -Verify, accepted it.
      client->IOHandler->Write(std::string("ping\n"));
      EXPECT_TRUE(server.Peer->WaitFor("ping"));
      EXPECT_NE(server.Peer->Output.find("kzt-sc-client"), std::string::npos)
          << server.Peer->Output;
      client->Disconnect();
    }
  }
}

TEST_F(SChannelTest, ClientCertificateFailuresSayWhy) {
  // Each hash case gets past the checks before it: 39 valid digits fail on length alone, 40
  // letters Z fail in the decoding, and 40 zeros decode well but match no certificate.
  struct Case {
    const char* Name;
    std::function<void(TkztSChannelCertificate&)> Set;
    std::string Text;
  } cases[] = {
      {"short hash", [](TkztSChannelCertificate& c) { c.CertHash = std::string(39, 'A'); },
       "Invalid Certificate Hash Length, must be 40."},
      {"hash not hex", [](TkztSChannelCertificate& c) { c.CertHash = std::string(40, 'Z'); },
       "Error calling method CryptStringToBinary."},
      {"hash not in the store",
       [](TkztSChannelCertificate& c) { c.CertHash = std::string(40, '0'); },
       "Certificate not found in Store MY with Hash " + std::string(40, '0')},
      {"store that does not exist",
       [](TkztSChannelCertificate& c) {
         // A well-formed hash is still needed here, because otherwise the hash error would be
         // reported and the store would not be what fails.
         c.CertHash = std::string(40, '0');
         c.CertStoreName = scsnTrust;
       },
       "Cannot Open Certificate Store."},
      {"PFX with a wrong password",
       [](TkztSChannelCertificate& c) {
         // This is the file that opens with the password "secret" in the test above, so the wrong
         // password is the only reason for the import to fail.
         c.CertFile = Certs().File("client.pfx");
         c.CertFilePassword = "wrong";
       },
       "Cannot import the certificate."},
      {"PFX that is no PFX",
       [](TkztSChannelCertificate& c) { c.CertFile = Certs().File("ca.pem"); },
       "Cannot import the certificate."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TOpenSSLServer server(
        Join(ServerCert(), {"-tls1_2", "-Verify", "1", "-CAfile", Certs().File("ca.pem")}));
    ASSERT_GT(server.Port, 0);
    try {
      Connect(server.Port, [&](TkztIdSSLIOHandlerSocketSChannel& h) { c.Set(h.Certificate()); });
      ADD_FAILURE() << "connected";
    } catch (const SChannelError& e) {
      EXPECT_EQ(e.Message, "SChannel initialization error: " + c.Text);
    }
  }
  // A PFX file that cannot be opened raises the file error out of the start.
  TOpenSSLServer server(
      Join(ServerCert(), {"-tls1_2", "-Verify", "1", "-CAfile", Certs().File("ca.pem")}));
  ASSERT_GT(server.Port, 0);
  // The exception type matters: a missing file is not turned into an SChannelError, so callers
  // that catch only that type will not see it.
  EXPECT_THROW(Connect(server.Port,
                       [](TkztIdSSLIOHandlerSocketSChannel& h) {
                         h.Certificate().CertFile = Certs().File("missing.pfx");
                       }),
               EFOpenError);
}

TEST_F(SChannelTest, RenegotiationAskingForACertificateRaisesOnCredentials) {
  TOpenSSLServer server(Join(ServerCert(), {"-tls1_2", "-CAfile", Certs().File("ca.pem")}));
  ASSERT_GT(server.Port, 0);
  // Declared before the client, so it is destroyed after it and the callback held by the handler
  // never refers to a dead counter.
  std::atomic<int> asked{0};
  auto client = Connect(server.Port);
  auto& h = Handler(*client);
  // Installed after the connect, so the count covers the renegotiation and not the first
  // handshake.
  h.SetOnCredentials([&](void* Sender) {
    EXPECT_EQ(Sender, &h);
    asked++;
  });
  client->IOHandler->Write(std::string("before\n"));
  ASSERT_TRUE(server.Peer->WaitFor("before"));
  // s_server obeys this command letter only at the start of a line and only up to TLS 1.2, hence
  // the -tls1_2 flag above. Waiting for "before" first makes sure the session is already carrying
  // data.
  server.Peer->Write("R\n");  // renegotiate and ask for a client certificate
  // The client answers a renegotiation only while it reads, so it has to be polled. 100 rounds of
  // 100 ms give it about 10 seconds, and the loop stops at the first callback.
  for (int i = 0; i < 100 && asked == 0; ++i) client->IOHandler->CheckForDataOnSource(100);
  EXPECT_EQ(asked, 1);
  server.Peer->Write("after\n");
  EXPECT_EQ(client->IOHandler->ReadLn(), "after");
  client->IOHandler->Write(std::string("still here\n"));
  EXPECT_TRUE(server.Peer->WaitFor("still here"));
}

// Status is the chain policy result expected for Cert, with 0 meaning that the server is accepted.
struct TVerifyCase {
  const char* Cert;
  uint32_t Status;
};
const TVerifyCase kVerifyCases[] = {
    {"server.pem", 0},
    {"expired.pem", CERT_E_EXPIRED},
    {"wrongname.pem", CERT_E_CN_NO_MATCH},
    {"selfsigned.pem", CERT_E_UNTRUSTEDROOT},
    {"clientusage.pem", CERT_E_WRONG_USAGE},
};

TEST_F(SChannelTest, ServerVerificationStatusesAgreeWithGnuTLSCli) {
  for (auto& c : kVerifyCases) {
    SCOPED_TRACE(c.Cert);
    // Three connections are made per certificate: the verifying client, gnutls-cli, and the client
    // with verification off. A further connection in this loop needs a higher -naccept count.
    TOpenSSLServer server(Join(ServerCert(c.Cert), {"-naccept", "3"}));
    ASSERT_GT(server.Port, 0);
    // Stays 0 when Connect does not throw, so the comparison after the catch covers accepted and
    // refused certificates alike.
    uint32_t status = 0;
    try {
      auto client = Connect(server.Port);
      client->Disconnect();
    } catch (const SChannelError& e) {
      status = e.CertStatus;
      EXPECT_EQ(e.Message,
                "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = " +
                    kztSSLHex8(c.Status));
    }
    EXPECT_EQ(status, c.Status);
    // gnutls-cli judges the same chain with the same roots.
    TPeer cli({"gnutls-cli", "--x509cafile", Certs().File("ca.pem"), "-p",
               std::to_string(server.Port), "localhost"});
    // With its input at an end, gnutls-cli leaves after the handshake instead of waiting for text
    // to send.
    cli.CloseInput();
    cli.Wait(kzt::test::kEventBoundMs);
    // Its verdict, as it prints it (its exit code also depends on which side
    // closed first).
    const bool trusted = cli.Output.find("The certificate is trusted") != std::string::npos;
    const bool refused = cli.Output.find("NOT trusted") != std::string::npos;
    // Both phrases are checked, so a run that printed neither, for example because it could not
    // connect, fails one of the two lines instead of passing as a refusal.
    EXPECT_EQ(trusted, c.Status == 0) << cli.Output;
    EXPECT_EQ(refused, c.Status != 0) << cli.Output;
    // Without verification the same server is accepted.
    auto client = Connect(server.Port, [](TkztIdSSLIOHandlerSocketSChannel& h) {
      h.Certificate().VerifyCertificate = false;
    });
    client->Disconnect();
  }
}

// ---- Against gnutls-serv ------------------------------------------------------------

TEST_F(SChannelTest, GnuTLSServerEchoesPerVersionAndALPN) {
  // The priority string removes all protocol versions and adds one back, so the server can agree
  // on nothing else.
  struct Case {
    const char* Priority;
    TwsTLSVersions Expected;
  } cases[] = {{"NORMAL:-VERS-ALL:+VERS-TLS1.2", tls1_2},
               {"NORMAL:-VERS-ALL:+VERS-TLS1.3", tls1_3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Priority);
    TGnuTLSServer server({"--echo", "--x509certfile", Certs().File("server.pem"), "--x509keyfile",
                          Certs().File("server.key"), "--priority", c.Priority, "--alpn", "h2"});
    ASSERT_GT(server.Port, 0);
    auto client = Connect(
        server.Port, [](TkztIdSSLIOHandlerSocketSChannel& h) { h.GetALPNProtocols().Add("h2"); });
    auto& h = Handler(*client);
    EXPECT_EQ(h.GetALPNProtocol(), "h2");
    ASSERT_NE(h.GetInfo(), nullptr);
    EXPECT_EQ(h.GetInfo()->Protocol, c.Expected);
    for (int i = 0; i < 20; ++i) {
      // The lines grow by 100 dots per round, from 11 characters up to 1912, to vary the record
      // sizes in both directions.
      const std::string line = "echo line " + std::to_string(i) + std::string(size_t(i) * 100, '.');
      client->IOHandler->WriteLn(line);
      EXPECT_EQ(client->IOHandler->ReadLn("\n", 10000, 100000), line);
    }
    // An orderly close sends close_notify: gnutls-serv reports only a close
    // without it. A second session after ours shows the first close was seen.
    auto abrupt = [&] {
      // Counts the complaints in the server's output so far. Moving one position past each hit
      // keeps find from returning the same one forever.
      size_t n = 0;
      for (size_t at = 0;
           (at = server.Peer->Output.find("non-properly terminated", at)) != std::string::npos;
           ++at)
        ++n;
      return n;
    };
    // Taken before the disconnect, so that only complaints caused by closing this session can
    // change the count.
    const size_t before = abrupt();
    client->Disconnect();
    auto second = Connect(server.Port);
    second->IOHandler->WriteLn("second");
    EXPECT_EQ(second->IOHandler->ReadLn(), "second");
    EXPECT_EQ(abrupt(), before) << server.Peer->Output.substr(server.Peer->Output.size() - 300);
    second->Disconnect();
  }
}

TEST_F(SChannelTest, TheServersCloseNotifyEndsTheStream) {
  kzt_sc::TCloseNotifyServer server(Certs().File("server.pem"), Certs().File("server.key"),
                                    "last line");
  ASSERT_GT(server.Port, 0);
  auto client = Connect(server.Port);
  EXPECT_EQ(client->IOHandler->ReadLn(), "last line");
  // close_notify reads as the end of the stream, not as a failure.
  EXPECT_THROW(client->IOHandler->ReadLn(), EIdConnClosedGracefully);
  EXPECT_TRUE(client->IOHandler->ClosedGracefully());
  // The error text is kept per thread, so it has to be read on the thread that made the failing
  // read.
  EXPECT_EQ(kztSSLErrorText, "DecryptMessage returns SEC_I_CONTEXT_EXPIRED");
  // Our own close answers it.
  client->Disconnect();
  EXPECT_TRUE(server.Peer->WaitFor("UNWRAPPED")) << server.Peer->Output;
}

TEST_F(SChannelTest, ChecksForDataDoNotBlockOnAnIdleChannel) {
  // TLS 1.3 servers send tickets after the handshake: records without data.
  TOpenSSLServer server(Join(ServerCert(), {"-tls1_3"}));
  ASSERT_GT(server.Port, 0);
  auto client = Connect(server.Port);
  // Five polls of 50 ms give the tickets time to arrive and be consumed. They must neither put
  // bytes into the input buffer nor be taken for the end of the connection.
  for (int i = 0; i < 5; ++i) client->IOHandler->CheckForDataOnSource(50);
  EXPECT_TRUE(client->IOHandler->InputBuffer.Empty());
  EXPECT_TRUE(client->Connected());
  server.Peer->Write("now\n");
  EXPECT_EQ(client->IOHandler->ReadLn(), "now");
}

TEST_F(SChannelTest, DisconnectWhileIdleAndWhileReading) {
  for (bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "reading" : "idle");
    TOpenSSLServer server(Join(ServerCert(), {"-tls1_2"}));
    ASSERT_GT(server.Port, 0);
    auto client = Connect(server.Port);
    std::atomic<bool> ended{false};
    std::thread reader;
    // Stays 0 until the reader has started, and the wait below tests it first so that no thread is
    // looked up under an id of 0.
    std::atomic<pid_t> tid{0};
    if (reading) {
      reader = std::thread([&] {
        tid = kzt::test::CurrentThreadId();
        // The disconnect may end the read with an exception. It has to be caught inside the
        // thread, because one that leaves a thread function terminates the whole process.
        try {
          client->IOHandler->ReadLn("\n", kzt::test::kEventBoundMs);
        } catch (const std::exception&) {
        }
        ended = true;
      });
      // It is blocked in the read.
      EXPECT_TRUE(kzt::test::WaitUntil([&] { return tid && kzt::test::ThreadAsleep(tid); },
                                       kzt::test::kEventBound));
    }
    // In the reading case this comes from another thread than the blocked read and has to wake it.
    // The idle case checks that closing works without a reader.
    client->Disconnect();
    if (reader.joinable()) reader.join();
    // Read after the join, so the flag is final: true if there was a reader, and still false if
    // none was started.
    EXPECT_EQ(ended.load(), reading);
    EXPECT_FALSE(client->Connected());
  }
}

TEST_F(SChannelTest, AServerThatIsNotTLSFailsTheStart) {
  // A plain TCP peer that answers with text.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one. getsockname then writes the real port back
  // into the same structure for Connect to use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  struct Case {
    // The binary answers carry explicit lengths because the second contains a zero byte that would
    // cut a plain literal short: 5 header bytes and 5 of text make 10. The third announces 65535
    // bytes, more than a TLS record may hold, and sends none of them.
    const char* Name;
    std::string Answer;
  } cases[] = {{"text", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
               {"a handshake record of nonsense", std::string("\x16\x03\x03\x00\x05hello", 10)},
               {"a record header announcing too much", std::string("\x16\x03\x03\xff\xff", 5)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::thread peer([&] {
      int s = ::accept(fd, nullptr, nullptr);
      if (s < 0) return;
      char buf[4096];
      (void)::recv(s, buf, sizeof buf, 0);
      (void)::send(s, c.Answer.data(), c.Answer.size(), MSG_NOSIGNAL);
      ::shutdown(s, SHUT_WR);
      // Reads until the client closes. Closing with unread data could reset the connection and
      // discard the answer before the client has seen it.
      while (::recv(s, buf, sizeof buf, 0) > 0) {
      }
      ::close(s);
    });
    try {
      Connect(ntohs(a.sin_port));
      ADD_FAILURE() << "connected";
    } catch (const SChannelError& e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The rest of the text differs between the cases.
      EXPECT_EQ(e.Message.rfind("SChannel initialization error: ", 0), 0u) << e.Message;
    }
    // The thread uses c by reference, so it has to finish before the loop moves on to the next
    // case.
    peer.join();
  }
  ::close(fd);
}

TEST_F(SChannelTest, StoppingSSPIKeepsTheLibraryForLiveChannels) {
  TOpenSSLServer server(Join(ServerCert(), {"-tls1_2"}));
  ASSERT_GT(server.Port, 0);
  auto client = Connect(server.Port);
  kztSSLStopSSPI();  // what a start failing with an illegal message does
  // The open channel keeps the library loaded after the stop, and the exchange that follows shows
  // that encryption and decryption still work.
  EXPECT_TRUE(kztSSPILoaded());
  client->IOHandler->Write(std::string("after the stop\n"));
  EXPECT_TRUE(server.Peer->WaitFor("after the stop"));
  server.Peer->Write("reply\n");
  EXPECT_EQ(client->IOHandler->ReadLn(), "reply");
  client->Disconnect();
  // Destroying the client releases its handler and with it the channel. The unload is attempted
  // after this point, when no live channel depends on the library.
  client.reset();
  EXPECT_TRUE(kztSSPIUnloadLibraries());  // nothing left that uses it
  EXPECT_FALSE(kztSSPILoaded());
}

TEST_F(SChannelTest, ALibraryThatDoesNotLoad) {
  // Earlier tests may have left the library loaded, and then the missing name would never be
  // tried. The stop comes first so that the unload can succeed.
  kztSSLStopSSPI();
  ASSERT_TRUE(kztSSPIUnloadLibraries());
  const std::string name = kztGetGnuTLSLibraryName();
  kztSetGnuTLSLibraryName("libkzt-missing-gnutls.so");
  TkztSChannelCertificate cert;
  // No socket is needed, because the start fails while loading the library. It returns null and
  // leaves the reason, including the library name, in the error text.
  EXPECT_EQ(kztSSLInit(-1, cert, "localhost", "", nullptr, tls1_2), nullptr);
  EXPECT_NE(kztSSLErrorText.find("libkzt-missing-gnutls.so"), std::string::npos) << kztSSLErrorText;
  kztSetGnuTLSLibraryName(name);
  // The failure is not remembered: the next start loads.
  TOpenSSLServer server(ServerCert());
  ASSERT_GT(server.Port, 0);
  auto client = Connect(server.Port);
  EXPECT_TRUE(kztSSPIStarted());
}

TEST_F(SChannelTest, OlderWindowsRecordWithCiphersAndVersions) {
  kztSetLegacyWindowsOverride(1);
  // Cipher names are separated by colons and unknown ones are dropped, so the second case still
  // restricts the channel to CALG_AES_256. A null Cipher means that the negotiated cipher is left
  // unchecked.
  struct Case {
    TwsTLSVersions Version;
    const char* Ciphers;
    TwsTLSVersions Expected;
    const char* Cipher;
  } cases[] = {
      {tls1_3, "", tls1_2, nullptr},  // TLS 1.3 is never enabled on the older record
      {tls1_2, "CALG_AES_256:CALG_NOT_THERE", tls1_2, "CALG_AES_256"},
      {tls1_2, "CALG_AES_128", tls1_2, "CALG_AES_128"},
      {tlsUndefined, "calg_aes_256", tls1_2, nullptr},  // no name matched: no list
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Ciphers);
    // The server is not tied to a version here, so a result of TLS 1.2 comes from the client's
    // side.
    TOpenSSLServer server(ServerCert());
    ASSERT_GT(server.Port, 0);
    auto client = Connect(server.Port, [&](TkztIdSSLIOHandlerSocketSChannel& h) {
      h.TLSVersion = c.Version;
      h.CipherList = c.Ciphers;
    });
    auto* info = Handler(*client).GetInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Protocol, c.Expected);
    if (c.Cipher) {
      EXPECT_EQ(info->Cipher, c.Cipher);
    }
  }
  // On the newer record the requested version plays no part.
  kztSetLegacyWindowsOverride(0);
  TOpenSSLServer server(ServerCert());
  ASSERT_GT(server.Port, 0);
  auto client =
      Connect(server.Port, [](TkztIdSSLIOHandlerSocketSChannel& h) { h.TLSVersion = tls1_0; });
  // The client asked for tls1_0 and still gets TLS 1.3, the highest version both sides offer.
  EXPECT_EQ(Handler(*client).GetInfo()->Protocol, tls1_3);
}

// ---- The handler's own rules ----------------------------------------------------------

TEST(SChannelHandler, ServerNameRule) {
  TIdConnectThroughHttpProxy proxy;
  proxy.Host = "proxy.example";
  // The host in the URI wins even with the proxy enabled, then comes the host of an enabled proxy,
  // then the handler's own Host. User name, port and the brackets of an IPv6 address are stripped,
  // so user@[::1]:80 becomes ::1.
  struct Case {
    const char* URI;
    bool ProxyEnabled;
    const char* Expected;
  } cases[] = {{"https://named.example:8443/path", true, "named.example"},
               {"http://user@[::1]:80/", false, "::1"},
               {"", true, "proxy.example"},
               {"", false, "host.example"}};
  for (auto& c : cases) {
    TkztIdSSLIOHandlerSocketSChannel h;
    h.Host = "host.example";
    h.URIToCheck = c.URI;
    proxy.Enabled = c.ProxyEnabled;
    h.TransparentProxy = &proxy;
    EXPECT_EQ(h.GetServerName(), c.Expected) << c.URI;
  }
}

TEST(SChannelHandler, CloneCopiesTheSettingsAndALPNListStartsEmpty) {
  TkztIdSSLIOHandlerSocketSChannel h;
  EXPECT_EQ(h.TLSVersion, tls1_0);
  TStringList list;
  list.Add("h2");
  // The list comes into being with the first GetALPNProtocols call, and an assignment made before
  // that is dropped. Callers therefore have to read the list once before setting it, as the next
  // two lines do.
  h.SetALPNProtocols(list);  // before the list was ever read: nothing kept
  EXPECT_EQ(h.GetALPNProtocols().Count(), 0);
  h.SetALPNProtocols(list);
  h.TLSVersion = tls1_2;
  h.CipherList = "CALG_AES_256";
  h.Certificate().CertHash = "AB";
  h.Certificate().VerifyCertificate = false;
  auto copy = h.Clone();
  EXPECT_EQ(copy->TLSVersion, tls1_2);
  EXPECT_EQ(copy->CipherList, "CALG_AES_256");
  EXPECT_EQ(copy->Certificate().CertHash, "AB");
  EXPECT_FALSE(copy->Certificate().VerifyCertificate);
  // The single entry shows both that the second assignment was kept and that Clone copies the list
  // along with the settings.
  EXPECT_EQ(copy->GetALPNProtocols().Count(), 1);
}

}  // namespace
}  // namespace kzt
