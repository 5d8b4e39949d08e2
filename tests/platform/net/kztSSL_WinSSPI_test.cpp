// threads: the security layer's contract, driven by hand against openssl s_server
#include "platform/net/kztSSL_WinSSPI.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/io/kztSChannelTestPeers.h"

namespace kzt {
namespace {

using kzt_sc::TOpenSSLServer;
using kzt_sc::TSChannelCerts;
using Bytes = std::vector<uint8_t>;

// The certificates are created on the first call and shared by all tests in this file.
TSChannelCerts& Certs() {
  static TSChannelCerts certs;
  return certs;
}

// One client session driven through the function table, the way the
// interface's documentation says a caller drives it.
class TDriver {
 public:
  explicit TDriver(int APort) {
    T = InitSecurityInterfaceW();
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(APort));
    // A failed connect is only recorded, because a constructor cannot use the ASSERT macros.
    Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    SCH_CREDENTIALS c{};
    c.dwVersion = SCH_CREDENTIALS_VERSION;
    // With manual validation the caller has to check the server's certificate. This driver does
    // not, so a completed handshake says nothing about trust. Without default credentials, a
    // server's certificate request comes back to the caller.
    c.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    Status = T->AcquireCredentialsHandleW(nullptr, "Microsoft Unified Security Protocol Provider",
                                          SECPKG_CRED_OUTBOUND, nullptr, &c, nullptr, nullptr,
                                          &Cred, nullptr);
  }
  ~TDriver() {
    // A zero dwLower marks a handle that was not created. The context goes before the credentials
    // it was made with.
    if (Context.dwLower) T->DeleteSecurityContext(&Context);
    if (Cred.dwLower) T->FreeCredentialsHandle(&Cred);
    ::close(Fd);
  }

  // Sends a token and frees it.
  void Send(SecBuffer& AToken) {
    // An empty token is not sent, but its buffer is still freed below. The ASSERT macro returns
    // from the function on failure, which is why Send returns void.
    if (AToken.pvBuffer && AToken.cbBuffer) {
      ASSERT_EQ(::send(Fd, AToken.pvBuffer, AToken.cbBuffer, MSG_NOSIGNAL),
                static_cast<ssize_t>(AToken.cbBuffer));
    }
    if (AToken.pvBuffer) T->FreeContextBuffer(AToken.pvBuffer);
    // Resets the descriptor so that it no longer points to freed memory.
    AToken = {0, SECBUFFER_TOKEN, nullptr};
  }
  // Reads what arrives within ATimeoutMS and appends it to In.
  bool Receive(int ATimeoutMS = kzt::test::kEventBoundMs) {
    pollfd p{Fd, POLLIN, 0};
    // Timeout, poll error, closed connection and failed read all come back as false.
    if (::poll(&p, 1, ATimeoutMS) <= 0) return false;
    uint8_t buf[65536];
    ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    // One read can hold part of a record or several, so bytes are appended and the callers work
    // out the record bounds.
    In.insert(In.end(), buf, buf + n);
    return true;
  }

  SECURITY_STATUS Start() {
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc od{SECBUFFER_VERSION, 1, &out};
    uint32_t attrs = 0;
    // The first call has no context and no input; it names the target and fills Context, which
    // later calls pass back in.
    Status = T->InitializeSecurityContextW(&Cred, nullptr, "localhost", ISC_REQ_FLAGS_CLIENT, 0,
                                           SECURITY_NATIVE_DREP, nullptr, 0, &Context, &od, &attrs,
                                           nullptr);
    // Copied before Send, which frees the token's buffer.
    First = Bytes(static_cast<uint8_t*>(out.pvBuffer),
                  static_cast<uint8_t*>(out.pvBuffer) + out.cbBuffer);
    Send(out);
    return Status;
  }
  // One call with AInput (the first ACount bytes of In); Extra is what the
  // call left over.
  SECURITY_STATUS Step(size_t ACount) {
    // The second, empty buffer gives the layer a place to report unread bytes: it changes the type
    // to SECBUFFER_EXTRA and sets cbBuffer to their count.
    SecBuffer in[2] = {{static_cast<uint32_t>(ACount), SECBUFFER_TOKEN, In.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc id{SECBUFFER_VERSION, 2, in};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc od{SECBUFFER_VERSION, 1, &out};
    uint32_t attrs = 0;
    Status =
        T->InitializeSecurityContextW(&Cred, &Context, nullptr, ISC_REQ_FLAGS_CLIENT, 0,
                                      SECURITY_NATIVE_DREP, &id, 0, nullptr, &od, &attrs, nullptr);
    // The token is sent whatever the status, since the call that returns SEC_E_OK can still
    // produce the client's last flight.
    Send(out);
    Extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
    return Status;
  }
  // Runs the token loop to its end; counts the credentials requests.
  SECURITY_STATUS Handshake() {
    for (int round = 0; round < 100; ++round) {
      // Only these two states need more bytes from the server; after a credentials request the
      // loop calls Step again at once.
      if (Status == SEC_I_CONTINUE_NEEDED || Status == SEC_E_INCOMPLETE_MESSAGE)
        if (!Receive()) return Status;
      Step(In.size());
      // Unread bytes are the tail of In: with 120 bytes and Extra 20, the first 100 go. After an
      // incomplete message everything stays, so the next read appends to it. Bytes left over at
      // the end of the handshake are the first application records.
      if (Extra > 0)
        In.erase(In.begin(), In.end() - Extra);
      else if (Status != SEC_E_INCOMPLETE_MESSAGE)
        In.clear();
      if (Status == SEC_I_INCOMPLETE_CREDENTIALS) {
        ++CredentialRequests;
        Status = SEC_E_OK + 1;  // call again without reading
        continue;
      }
      // Failure codes are negative, and so is SEC_E_INCOMPLETE_MESSAGE, which must go on reading
      // instead of ending the loop.
      if (Status == SEC_E_OK || Status < 0) {
        if (Status == SEC_E_INCOMPLETE_MESSAGE) continue;
        return Status;
      }
    }
    return Status;
  }

  SecurityFunctionTableW* T = nullptr;
  int Fd = -1;
  bool Connected = false;
  CredHandle Cred{};
  CtxtHandle Context{};
  SECURITY_STATUS Status = 0;
  // In holds bytes received but not yet taken by the layer; First keeps a copy of the first token
  // for inspection.
  Bytes In, First;
  uint32_t Extra = 0;
  int CredentialRequests = 0;
};

class SecurityLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs().Ok);
    // Points the layer at the test stores before a test body acquires credentials.
    kztSetCertStoreRoot(Certs().Stores);
  }
  // Puts the certificate arguments first, then the options a test adds.
  std::vector<std::string> Server(std::vector<std::string> AExtra) {
    std::vector<std::string> a = {"-cert", Certs().File("server.pem"), "-key",
                                  Certs().File("server.key")};
    a.insert(a.end(), AExtra.begin(), AExtra.end());
    return a;
  }
};

TEST_F(SecurityLayer, TokenLoopFramesRecordsItself) {
  TOpenSSLServer server(Server({"-tls1_2"}));
  ASSERT_GT(server.Port, 0);
  TDriver d(server.Port);
  ASSERT_TRUE(d.Connected);
  ASSERT_EQ(d.Status, SEC_E_OK);
  ASSERT_EQ(d.Start(), SEC_I_CONTINUE_NEEDED);
  ASSERT_GE(d.First.size(), 5u);
  EXPECT_EQ(d.First[0], 0x16);  // a handshake record: the ClientHello
  // The server's flight, whole.
  while (d.In.size() < 5 || d.In.size() < 5 + (size_t(d.In[3]) << 8 | d.In[4]))
    ASSERT_TRUE(d.Receive());
  // Less than a record header, then less than a record: incomplete, nothing taken.
  for (size_t part : {size_t(3), size_t(5 + 2)}) {
    // Step passes the same bytes from the start each time, so an incomplete call must leave the
    // context as it was. The sizes are 3, inside the 5-byte header, and 7, the header and two
    // bytes of the body.
    EXPECT_EQ(d.Step(part), SEC_E_INCOMPLETE_MESSAGE) << part;
    EXPECT_EQ(d.Extra, 0u);
  }
  // The whole flight with bytes of a later record behind it: those come back
  // as extra data.
  const size_t flight = d.In.size();
  // Three bytes are a record type and version without the length, so the layer cannot take them as
  // a record.
  d.In.insert(d.In.end(), {0x17, 0x03, 0x03});
  EXPECT_EQ(d.Step(d.In.size()), SEC_I_CONTINUE_NEEDED);
  EXPECT_EQ(d.Extra, 3u);
  d.In.erase(d.In.begin(), d.In.begin() + static_cast<ptrdiff_t>(flight));
  d.In.clear();  // (the three bytes were ours, not the server's)
  // Handshake looks at Status first; this value makes it read before it calls Step, as In is now
  // empty.
  d.Status = SEC_I_CONTINUE_NEEDED;
  ASSERT_EQ(d.Handshake(), SEC_E_OK);

  TSecPkgContextStreamSizes sizes{};
  // Queried after the handshake because the trailer depends on the negotiated cipher, so only the
  // header and message limits have fixed values here.
  ASSERT_EQ(d.T->QueryContextAttributesW(&d.Context, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
  EXPECT_EQ(sizes.cbHeader, 5u);
  EXPECT_EQ(sizes.cbMaximumMessage, 16384u);
  EXPECT_GT(sizes.cbTrailer, 0u);
  EXPECT_EQ(sizes.cBuffers, 4u);

  // Encryption in place: header, data and trailer make one record.
  const std::string text = "in place\n";
  // One block for the whole record: the 9 bytes of text start at offset 5 and the trailer follows
  // at offset 14.
  Bytes buf(sizes.cbHeader + text.size() + sizes.cbTrailer);
  std::memcpy(buf.data() + sizes.cbHeader, text.data(), text.size());
  SecBuffer e[4] = {
      {sizes.cbHeader, SECBUFFER_STREAM_HEADER, buf.data()},
      {static_cast<uint32_t>(text.size()), SECBUFFER_DATA, buf.data() + sizes.cbHeader},
      {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, buf.data() + sizes.cbHeader + text.size()},
      {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc ed{SECBUFFER_VERSION, 4, e};
  ASSERT_EQ(d.T->EncryptMessage(&d.Context, 0, &ed, 0), SEC_E_OK);
  // Uses the sizes after the call, since encryption may need less trailer than the maximum
  // reserved.
  const size_t record = e[0].cbBuffer + e[1].cbBuffer + e[2].cbBuffer;
  EXPECT_EQ(buf[0], 0x17);
  // Bytes 3 and 4 hold the length of what follows the header, high byte first: 0x01 and 0x02 would
  // mean 258, a record of 263 bytes.
  EXPECT_EQ(record, 5 + (size_t(buf[3]) << 8 | buf[4]));
  ASSERT_EQ(::send(d.Fd, buf.data(), record, MSG_NOSIGNAL), static_cast<ssize_t>(record));
  EXPECT_TRUE(server.Peer->WaitFor("in place"));

  // Two records from the server arrive; decrypting takes one, the other is extra.
  auto whole = [&](const Bytes& ABytes, size_t AAt) {
    // The header must be present before its length bytes are read, so the first test guards the
    // second.
    return ABytes.size() >= AAt + 5 &&
           ABytes.size() >= AAt + 5 + (size_t(ABytes[AAt + 3]) << 8 | ABytes[AAt + 4]);
  };
  d.In.clear();
  server.Peer->Write("one\n");
  while (!whole(d.In, 0)) ASSERT_TRUE(d.Receive());
  // Also the offset of the second record. The second line is written only after the first record
  // is here whole, which keeps the two lines in separate records.
  const size_t first = 5 + (size_t(d.In[3]) << 8 | d.In[4]);
  server.Peer->Write("two\n");
  while (!whole(d.In, first)) ASSERT_TRUE(d.Receive());
  std::string got;
  while (!d.In.empty()) {
    SecBuffer b[4] = {{static_cast<uint32_t>(d.In.size()), SECBUFFER_DATA, d.In.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc bd{SECBUFFER_VERSION, 4, b};
    // A partial record first: incomplete, with the bytes missing named.
    if (got.empty()) {
      // Seven bytes cover the header and two bytes of the body. For a body of 30 bytes the record
      // has 35, so 28 are missing.
      b[0].cbBuffer = 7;
      EXPECT_EQ(d.T->DecryptMessage(&d.Context, &bd, 0, nullptr), SEC_E_INCOMPLETE_MESSAGE);
      EXPECT_EQ(b[1].BufferType, SECBUFFER_MISSING);
      EXPECT_EQ(b[1].cbBuffer, 5 + (size_t(d.In[3]) << 8 | d.In[4]) - 7);
      // The failed call changed the descriptors, so both are set back before the full record is
      // passed.
      b[0] = {static_cast<uint32_t>(d.In.size()), SECBUFFER_DATA, d.In.data()};
      b[1] = {0, SECBUFFER_EMPTY, nullptr};
    }
    ASSERT_EQ(d.T->DecryptMessage(&d.Context, &bd, 0, nullptr), SEC_E_OK);
    uint32_t extra = 0;
    // Decryption rewrites the buffer types, so plaintext and leftover bytes are found by type, not
    // by position.
    for (auto& x : b) {
      if (x.BufferType == SECBUFFER_DATA) got.append(static_cast<char*>(x.pvBuffer), x.cbBuffer);
      if (x.BufferType == SECBUFFER_EXTRA) extra = x.cbBuffer;
    }
    // Keeps only the unread tail; with no extra bytes In becomes empty and the loop ends.
    d.In.erase(d.In.begin(), d.In.end() - extra);
  }
  EXPECT_EQ(got, "one\ntwo\n");
}

TEST_F(SecurityLayer, TheServersCloseNotifyExpiresTheContext) {
  kzt_sc::TCloseNotifyServer server(Certs().File("server.pem"), Certs().File("server.key"), "bye");
  ASSERT_GT(server.Port, 0);
  TDriver d(server.Port);
  ASSERT_EQ(d.Start(), SEC_I_CONTINUE_NEEDED);
  ASSERT_EQ(d.Handshake(), SEC_E_OK);
  // Records until the context expires: the line, perhaps tickets, then close_notify.
  std::string got;
  SECURITY_STATUS s = SEC_E_OK;
  // The limit counts reads as well as decrypted records, so a server that never closes cannot hang
  // the test.
  for (int round = 0; round < 20 && s == SEC_E_OK; ++round) {
    // Decrypts only when a whole record is at the front. The handshake may have left some in In,
    // so reading comes second.
    if (d.In.size() < 5 || d.In.size() < 5 + (size_t(d.In[3]) << 8 | d.In[4])) {
      ASSERT_TRUE(d.Receive());
      continue;
    }
    SecBuffer b[4] = {{static_cast<uint32_t>(d.In.size()), SECBUFFER_DATA, d.In.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc bd{SECBUFFER_VERSION, 4, b};
    s = d.T->DecryptMessage(&d.Context, &bd, 0, nullptr);
    uint32_t extra = 0;
    for (auto& x : b) {
      if (x.BufferType == SECBUFFER_DATA) got.append(static_cast<char*>(x.pvBuffer), x.cbBuffer);
      if (x.BufferType == SECBUFFER_EXTRA) extra = x.cbBuffer;
    }
    d.In.erase(d.In.begin(), d.In.end() - extra);
  }
  EXPECT_EQ(got, "bye\n");
  EXPECT_EQ(s, SEC_I_CONTEXT_EXPIRED);
}

TEST_F(SecurityLayer, CredentialsAreAskedForOncePerHandshake) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    // The server asks for a certificate but takes a session without one.
    TOpenSSLServer server(Server({version, "-verify", "1"}));
    ASSERT_GT(server.Port, 0);
    TDriver d(server.Port);
    ASSERT_EQ(d.Start(), SEC_I_CONTINUE_NEEDED);
    // Called again with the credentials unchanged, the handshake goes on
    // without a certificate.
    EXPECT_EQ(d.Handshake(), SEC_E_OK);
    // A second request would mean the layer forgot that the caller had already gone on without a
    // certificate.
    EXPECT_EQ(d.CredentialRequests, 1);
    SecPkgContext_IssuerListInfoEx issuers{};
    // The query has to succeed after the handshake; the list itself is not checked.
    EXPECT_EQ(d.T->QueryContextAttributesW(&d.Context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers),
              SEC_E_OK);
  }
}

TEST_F(SecurityLayer, ShutdownProducesCloseNotify) {
  TOpenSSLServer server(Server({"-tls1_3"}));
  ASSERT_GT(server.Port, 0);
  TDriver d(server.Port);
  ASSERT_EQ(d.Start(), SEC_I_CONTINUE_NEEDED);
  ASSERT_EQ(d.Handshake(), SEC_E_OK);
  uint32_t type = SCHANNEL_SHUTDOWN;
  SecBuffer tb{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc td{SECBUFFER_VERSION, 1, &tb};
  // This only registers the shutdown. The alert is produced by the InitializeSecurityContextW call
  // below, which takes no input.
  ASSERT_EQ(d.T->ApplyControlToken(&d.Context, &td), SEC_E_OK);
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc od{SECBUFFER_VERSION, 1, &out};
  uint32_t attrs = 0;
  ASSERT_EQ(d.T->InitializeSecurityContextW(&d.Cred, &d.Context, nullptr, ISC_REQ_FLAGS_CLIENT, 0,
                                            SECURITY_NATIVE_DREP, nullptr, 0, nullptr, &od, &attrs,
                                            nullptr),
            SEC_E_OK);
  // Guards the read of the token's first byte.
  ASSERT_GT(out.cbBuffer, 0u);
  EXPECT_EQ(static_cast<uint8_t*>(out.pvBuffer)[0], 0x17);  // TLS 1.3 hides the alert's type
  d.Send(out);
  // The server prints this when it sees the session closed, so the token was accepted as a valid
  // alert.
  EXPECT_TRUE(server.Peer->WaitFor("DONE"));
}

}  // namespace
}  // namespace kzt
