// threads: the SChannel client against openssl s_server and gnutls-serv
#include "io/kztSSL_SChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "io/kztSSL_SChannel_Indy.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdTCPClient.h"
#include "tests/io/kztSChannelTestPeers.h"

namespace kzt {
namespace {

using kzt_sc::TGnuTLSServer;
using kzt_sc::TOpenSSLServer;
using kzt_sc::TPeer;
using kzt_sc::TSChannelCerts;

TSChannelCerts& Certs() {
  static TSChannelCerts* certs = new TSChannelCerts;
  return *certs;
}

class SChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs().Ok) << "certificates were not made";
    kztSetCertStoreRoot(Certs().Stores);
    kztSetSystemRootsFile("");
    kztSetLegacyWindowsOverride(-1);
  }
  void TearDown() override { kztSetLegacyWindowsOverride(-1); }

  // A client over the SChannel handler; AConfigure sets it up before the
  // connect.
  std::unique_ptr<TIdTCPClient> Connect(
      int APort, const std::function<void(TkztIdSSLIOHandlerSocketSChannel&)>& AConfigure = {},
      const std::string& AHost = "localhost") {
    auto client = std::make_unique<TIdTCPClient>();
    auto handler = std::make_shared<TkztIdSSLIOHandlerSocketSChannel>();
    handler->TLSVersion = tlsUndefined;
    handler->SetPassThroughMode(false);
    if (AConfigure) AConfigure(*handler);
    client->IOHandler = handler;
    client->Host = AHost;
    client->Port = static_cast<TIdPort>(APort);
    client->ConnectTimeout = 5000;
    client->ReadTimeout = 10000;
    client->Connect();
    return client;
  }
  static TkztIdSSLIOHandlerSocketSChannel& Handler(TIdTCPClient& AClient) {
    return static_cast<TkztIdSSLIOHandlerSocketSChannel&>(*AClient.IOHandler);
  }
  std::vector<std::string> ServerCert(const std::string& ACert = "server.pem") {
    return {"-cert", Certs().File(ACert), "-key", Certs().File("server.key")};
  }
};

std::vector<std::string> Join(std::vector<std::string> A, const std::vector<std::string>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// ---- Pure pieces ---------------------------------------------------------------------

TEST(SChannelAlgorithms, TableLookups) {
  struct Case {
    const char* Name;
    ALG_ID Value;
  } cases[] = {{"CALG_AES_256", 0x6610}, {"CALG_AES", 0x6611},
               {"CALG_ECDH_EPHEM", 0xAE06}, {"CALG_SHA1", 0x8004},
               {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF}, {"CALG_OID_INFO_PARAMETERS", 0xFFFFFFFE},
               {"calg_aes_256", 0}, {"CALG_CHACHA20", 0}, {"", 0}};
  for (auto& c : cases) EXPECT_EQ(kztSSLCipherId(c.Name), c.Value) << c.Name;
  EXPECT_EQ(kztSSLCipherName(0x8004), "CALG_SHA");  // first of the two in table order
  EXPECT_EQ(kztSSLCipherName(0x1234), "");
}

TEST(SChannelConnectionInfo, ProtocolBits) {
  struct Case {
    uint32_t Bit;
    TwsTLSVersions Version;
  } cases[] = {{0x80, tls1_0},  {0x200, tls1_1},        {0x800, tls1_2},
               {0x2000, tls1_3}, {0x40, tlsUndefined}, {0, tlsUndefined}};
  for (auto& c : cases) {
    TkztSChannelConnectionInfo info;
    info.SetProtocol(c.Bit);
    EXPECT_EQ(info.Protocol, c.Version) << c.Bit;
  }
}

TEST(SChannelVersion, LegacyRule) {
  struct Case {
    uint32_t Major, Build;
    bool Legacy;
  } cases[] = {{6, 9600, true}, {10, 19045, true}, {10, 20347, true}, {10, 20348, false},
               {10, 22631, false}, {11, 0, false}};
  for (auto& c : cases)
    EXPECT_EQ(kztIsLegacyWindowsVersion(c.Major, c.Build), c.Legacy) << c.Major << "." << c.Build;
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
  const uint32_t l = 3 + 9;  // the empty entry is skipped
  ASSERT_EQ(b.size(), 10 + l);
  EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24, static_cast<int>(l + 6));
  EXPECT_EQ(b[4], 2);
  EXPECT_EQ(b[8] | b[9] << 8, static_cast<int>(l));
  EXPECT_EQ(std::string(b.begin() + 10, b.end()), std::string("\x02h2\x08http/1.1"));

  TStringList none;
  ASSERT_TRUE(kztSSLBuildALPNBuffer(&none, b));
  EXPECT_TRUE(b.empty());
  ASSERT_TRUE(kztSSLBuildALPNBuffer(nullptr, b));
  EXPECT_TRUE(b.empty());

  // 118 bytes of names fit; one more is refused instead of overflowing.
  TStringList fits, over;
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
  EXPECT_EQ(kztSSLCertStoreLocation(scspStoreCurrentUser), 0x10000u);
  EXPECT_EQ(kztSSLCertStoreLocation(scspStoreLocalMachine), 0x20000u);
}

TEST(SChannelCertificates, HexDecoding) {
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
  const TVersionCase cases[] = {{"-tls1_2", tls1_2}, {"-tls1_3", tls1_3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Flag);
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

}  // namespace
}  // namespace kzt
