/*
 * Tests the OpenSSL TLS layer without a socket: a client on memory BIOs trades byte vectors with a
 * server handler that reports its output through callbacks. The tests carry each flight by hand:
 * what Step returns goes into FeedHandshake, the server's answer collects in Flight, and
 * TakeFlight hands it on to Feed. Once the handshake is over, the server's records travel the same
 * way through Written. Server contexts come from shared test certificates, so tests that use them
 * assert Certs().Ok first. The tests for options, context setup, ALPN lists and the verify
 * callback need no peer.
 */
#include "platform/net/kztIdSSLOpenSSL.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/net/kztTLSTestCerts.h"

using namespace kzt;

namespace {

using kzt_test::Certs;

// Builds a version set by OR-ing one bit per member; an empty list gives 0. The cast is there
// because | may widen a small integer type to int.
TIdSSLVersions Bits(std::initializer_list<TIdSSLVersion> AVersions) {
  TIdSSLVersions out = 0;
  for (auto v : AVersions) out = static_cast<TIdSSLVersions>(out | SSLVersionBit(v));
  return out;
}

// Mode, method and files are applied before SetupContext, which builds the context from them. The
// tests pass only the raw SSL_CTX on, so they hold this pointer in a local declared before the
// server, which is then destroyed first.
std::shared_ptr<TIdSSLContext> ServerContext(TIdSSLVersion AMethod = sslvSSLv23) {
  auto context = std::make_shared<TIdSSLContext>();
  TIdSSLOptions options;
  options.CertFile = Certs().ServerCert;
  options.KeyFile = Certs().ServerKey;
  options.SetMethod(AMethod);
  options.Mode = sslmServer;
  context->ApplyOptions(options);
  context->SetupContext(sslCtxServer);
  return context;
}

// A TLS client on memory BIOs, driven by the test through the loader's table.
class MemoryClient {
 public:
  // AMaxVersion 0 leaves the library's own upper limit in place. AALPN must already be in wire
  // form, each name behind its length byte, since it goes to OpenSSL unchanged.
  explicit MemoryClient(int AMaxVersion = 0, const std::string& AALPN = {}) {
    const auto& f = kztOpenSSL();
    Ctx = f.p_SSL_CTX_new(f.p_TLS_method());
    if (AMaxVersion) f.p_SSL_CTX_ctrl(Ctx, 124, AMaxVersion, nullptr);
    if (!AALPN.empty())
      f.p_SSL_CTX_set_alpn_protos(Ctx, reinterpret_cast<const unsigned char*>(AALPN.data()),
                                  static_cast<unsigned>(AALPN.size()));
    Ssl = f.p_SSL_new(Ctx);
    In = f.p_BIO_new(f.p_BIO_s_mem());
    Out = f.p_BIO_new(f.p_BIO_s_mem());
    // SSL_set_bio takes ownership of both BIOs: Ssl reads from In and writes to Out. That is why
    // the destructor frees neither of them itself.
    f.p_SSL_set_bio(Ssl, In, Out);
    // TLS_method fits both sides, so the client role has to be set before the first
    // SSL_do_handshake.
    f.p_SSL_set_connect_state(Ssl);
  }
  ~MemoryClient() {
    kztOpenSSL().p_SSL_free(Ssl);
    kztOpenSSL().p_SSL_CTX_free(Ctx);
  }
  // One handshake step; returns what the client wants sent.
  TIdBytes Step() {
    // The result is ignored because a handshake that waits for the peer also returns a failure
    // code here. Progress is read from Done instead.
    kztOpenSSL().p_SSL_do_handshake(Ssl);
    return Drain();
  }
  void Feed(const TIdBytes& ABytes) {
    if (!ABytes.empty())
      kztOpenSSL().p_BIO_write(In, ABytes.data(), static_cast<int>(ABytes.size()));
  }
  TIdBytes Drain() {
    TIdBytes out;
    uint8_t buf[4096];
    int n;
    // An empty memory BIO returns zero or less, which ends the loop; longer output is collected in
    // pieces of up to 4096 bytes.
    while ((n = kztOpenSSL().p_BIO_read(Out, buf, sizeof buf)) > 0)
      out.insert(out.end(), buf, buf + n);
    return out;
  }
  TIdBytes Encrypt(const std::string& AText) {
    // The memory BIO grows as needed, so the write does not block. Drain returns everything
    // pending in Out, including protocol messages queued ahead of the text.
    kztOpenSSL().p_SSL_write(Ssl, AText.data(), static_cast<int>(AText.size()));
    return Drain();
  }
  // Plaintext from fed ciphertext, and the last SSL_read error.
  std::string Decrypt(int* AError = nullptr) {
    std::string out;
    char buf[4096];
    int n;
    while ((n = kztOpenSSL().p_SSL_read(Ssl, buf, sizeof buf)) > 0) out.append(buf, n);
    // SSL_get_error needs the result of the call just made, so n is the value that ended the loop.
    // A drained BIO gives SSL_ERROR_WANT_READ, a received close_notify SSL_ERROR_ZERO_RETURN.
    if (AError) *AError = kztOpenSSL().p_SSL_get_error(Ssl, n);
    return out;
  }
  bool Done() { return kztOpenSSL().p_SSL_is_init_finished(Ssl) == 1; }

  SSL_CTX* Ctx;
  SSL* Ssl;
  BIO* In;
  BIO* Out;
};

// The server side of a connection in IO mode, recording its events.
struct IOServer {
  // The callbacks capture this, so the object has to stay where it was built for as long as
  // Handler can call them.
  explicit IOServer(SSL_CTX* AContext) {
    Handler.StartSSLIO(
        AContext,
        [this](TIdSSLSocket*, const TIdBytes& b) {
          Written.insert(Written.end(), b.begin(), b.end());
        },
        [this](TIdSSLSocket*, const TIdBytes& b) {
          // Counts calls rather than bytes, so a test can tell one flight from the same bytes sent
          // in pieces.
          ++HandshakeEvents;
          Flight.insert(Flight.end(), b.begin(), b.end());
        },
        [this](TIdSSLSocket*, const TIdBytes& b) { Early.append(b.begin(), b.end()); });
  }
  // The exchange empties the member, so each byte is handed to the client once.
  TIdBytes TakeFlight() { return std::exchange(Flight, {}); }
  TIdBytes TakeWritten() { return std::exchange(Written, {}); }

  TIdSSLIOHandlerSocketOpenSSL Handler;
  TIdBytes Flight, Written;
  std::string Early;
  int HandshakeEvents = 0;
};

// Runs a full handshake between the two; false when it did not finish.
bool Handshake(MemoryClient& AClient, IOServer& AServer) {
  TIdBytes toServer = AClient.Step();
  // The limit of 10 rounds turns a stalled exchange into a false result instead of an endless
  // loop. With TLS 1.3, round one delivers the ClientHello and the client finishes on the server's
  // flight; round two delivers the client's Finished and the server is done too.
  for (int i = 0; i < 10 && !(AClient.Done() && AServer.Handler.GetSSL_HandShake()); ++i) {
    if (!toServer.empty()) AServer.Handler.FeedHandshake(toServer);
    AClient.Feed(AServer.TakeFlight());
    toServer = AClient.Step();
  }
  // The loop may end with client bytes still undelivered from its last round.
  if (!toServer.empty()) AServer.Handler.FeedHandshake(toServer);
  return AClient.Done() && AServer.Handler.GetSSL_HandShake();
}

}  // namespace

// Setting the method must update the version set and the other way round. The mask 0x7D is written
// out instead of built with Bits, so it also pins the numeric layout: bit 1 is clear, bits 0 and 2
// to 6 are set.
TEST(SSLOptions, MethodAndVersionsFollowEachOther) {
  struct Case {
    const char* Name;
    std::function<void(TIdSSLOptions&)> Set;
    TIdSSLVersion Method;
    TIdSSLVersions Versions;
  };
  const Case cases[] = {
      {"any version holds every version, TLS 1.3 too", [](auto& o) { o.SetMethod(sslvSSLv23); },
       sslvSSLv23, 0x7D},
      {"one method is one version", [](auto& o) { o.SetMethod(sslvTLSv1_3); }, sslvTLSv1_3,
       Bits({sslvTLSv1_3})},
      {"one version selects its method", [](auto& o) { o.SetSSLVersions(Bits({sslvTLSv1_2})); },
       sslvTLSv1_2, Bits({sslvTLSv1_2})},
      {"several versions select any version",
       [](auto& o) {
         o.SetSSLVersions(Bits({sslvTLSv1_2, sslvTLSv1_3}));
       },
       sslvSSLv23, Bits({sslvTLSv1_2, sslvTLSv1_3})},
      {"the any-version member alone becomes every version",
       [](auto& o) { o.SetSSLVersions(Bits({sslvSSLv23})); }, sslvSSLv23, 0x7D},
      {"the any-version member is removed from a set",
       [](auto& o) {
         o.SetSSLVersions(Bits({sslvSSLv23, sslvTLSv1_2}));
       },
       sslvSSLv23, Bits({sslvTLSv1_2})},
  };
  for (const auto& c : cases) {
    // A fresh object per case keeps one setter's effect out of the next case.
    TIdSSLOptions o;
    c.Set(o);
    EXPECT_EQ(o.GetMethod(), c.Method) << c.Name;
    EXPECT_EQ(o.GetSSLVersions(), c.Versions) << c.Name;
  }
  // Untouched options already agree with each other: one method and the set holding just that
  // version.
  TIdSSLOptions fresh;
  EXPECT_EQ(fresh.GetMethod(), sslvTLSv1);
  EXPECT_EQ(fresh.GetSSLVersions(), Bits({sslvTLSv1}));
}

TEST(SSLContext, VersionRangesOfTheCurrentGeneration) {
  ASSERT_TRUE(Certs().Ok);
  struct Case {
    TIdSSLVersion Method;
    int Min, Max;
  };
  const Case cases[] = {{sslvSSLv23, 0x303, 0x304},
                        {sslvTLSv1_3, 0x303, 0x304},
                        {sslvTLSv1_2, 0x303, 0x303},
                        {sslvTLSv1_1, 0x302, 0x302}};
  for (const auto& c : cases) {
    // The range is read after SetupContext has run. The TLS 1.1 method, for example, has 0x302 at
    // both ends, while the any-version method spans 0x303 to 0x304.
    auto context = ServerContext(c.Method);
    EXPECT_EQ(context->MinProtoVersion(), c.Min) << c.Method;
    EXPECT_EQ(context->MaxProtoVersion(), c.Max) << c.Method;
  }
}

TEST(SSLContext, SetupFailuresSayWhat) {
  ASSERT_TRUE(Certs().Ok);
  struct Case {
    const char* Expected;
    std::function<void(TIdSSLContext&)> Set;
  };
  const Case cases[] = {
      {"Mode has not been set.", [](auto& c) { c.ChooseMethod(); }},
      {"Could not load certificate.",
       [](auto& c) {
         c.Mode = sslmServer;
         c.CertFile = Certs().Dir + "missing.pem";
         c.SetupContext(sslCtxServer);
       }},
      {"Could not load key, check password.",
       [](auto& c) {
         c.Mode = sslmServer;
         // The certificate is valid here, so setup gets past it and stops at the key.
         c.CertFile = Certs().ServerCert;
         c.KeyFile = Certs().ServerKeyEncrypted;  // no password given
         c.SetupContext(sslCtxServer);
       }},
      {"Could not load root certificate.",
       [](auto& c) {
         c.Mode = sslmClient;
         c.RootCertFile = Certs().Dir + "missing.pem";
         c.SetupContext(sslCtxClient);
       }},
      {"SetCipher failed.",
       [](auto& c) {
         c.Mode = sslmClient;
         c.CipherList = "NO-SUCH-CIPHER";
         c.SetupContext(sslCtxClient);
       }},
      {"Error Updating ALPN Protocols",
       [](auto& c) {
         c.Mode = sslmClient;
         // An ALPN name has a one-byte length, so 255 is the longest that fits and 256 is the
         // first that does not.
         c.GetALPNProtocols().Add(std::string(256, 'a'));  // refused, never cut
         c.SetupContext(sslCtxClient);
       }},
  };
  for (const auto& c : cases) {
    TIdSSLContext context;
    try {
      c.Set(context);
      ADD_FAILURE() << "no failure for " << c.Expected;
    } catch (const std::exception& e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // and the message may carry details after it.
      EXPECT_EQ(std::string(e.what()).rfind(c.Expected, 0), 0u) << e.what();
    }
  }
}

TEST(ALPNList, WireListAndParsing) {
  TStringList names;
  names.Add("h2");
  // The empty name must leave no trace in the wire list, because a zero length byte would end the
  // list for the parser.
  names.Add("");
  names.Add("http/1.1");
  const TIdBytes wire = kztALPNWireList(names);
  EXPECT_EQ(std::string(wire.begin(), wire.end()), std::string("\x02h2\x08http/1.1"));
  struct Case {
    std::string Wire;
    std::vector<std::string> Names;
  };
  // The second input needs an explicit length, or its zero byte would end the string early. In the
  // third, the length byte says 9 but only the 8 bytes of http/1.1 follow.
  const Case cases[] = {
      {std::string("\x02h2\x08http/1.1"), {"h2", "http/1.1"}},
      {std::string("\x02h2\x00\x02xx", 6), {"h2"}},  // a zero length ends the list
      {std::string("\x02h2\x09http/1.1"), {"h2"}},   // a name past the end is dropped
      {std::string(""), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kztParseALPNList(reinterpret_cast<const uint8_t*>(c.Wire.data()), c.Wire.size()),
              c.Names);
}

TEST(MemoryBIOMode, AClientHelloInTwoChunks) {
  ASSERT_TRUE(Certs().Ok);
  auto context = ServerContext();
  IOServer server(context->Context());
  MemoryClient client;
  const TIdBytes hello = client.Step();
  // Guards the split below, which takes iterators 5 bytes into the hello.
  ASSERT_GT(hello.size(), 10u);
  // Five bytes are just the TLS record header, so the server has nothing to answer yet.
  EXPECT_FALSE(server.Handler.FeedHandshake(TIdBytes(hello.begin(), hello.begin() + 5)));
  EXPECT_EQ(server.HandshakeEvents, 0);
  server.Handler.FeedHandshake(TIdBytes(hello.begin() + 5, hello.end()));
  EXPECT_EQ(server.HandshakeEvents, 1);  // one event, one flight
  client.Feed(server.TakeFlight());
  const TIdBytes finished = client.Step();
  EXPECT_TRUE(client.Done());
  // In TLS 1.3 the client is done before the server, which still waits for this Finished message.
  EXPECT_TRUE(server.Handler.FeedHandshake(finished));
  EXPECT_EQ(server.Handler.GetSSLVersion(), "TLSv1.3");
}

TEST(MemoryBIOMode, DataBehindTheLastHandshakeMessageComesOutAtOnce) {
  ASSERT_TRUE(Certs().Ok);
  auto context = ServerContext();
  IOServer server(context->Context());
  MemoryClient client;
  server.Handler.FeedHandshake(client.Step());
  client.Feed(server.TakeFlight());
  TIdBytes last = client.Step();
  const TIdBytes data = client.Encrypt("GET / HTTP/1.1\r\n\r\n");
  // Joins the Finished message and the first request in one chunk, as a TCP read may deliver them.
  // The text must come out within the same FeedHandshake call, as no later read would prompt it.
  last.insert(last.end(), data.begin(), data.end());
  EXPECT_TRUE(server.Handler.FeedHandshake(last));
  EXPECT_EQ(server.Early, "GET / HTTP/1.1\r\n\r\n");
}

TEST(MemoryBIOMode, AFailedHandshakeRaises) {
  ASSERT_TRUE(Certs().Ok);
  auto context = ServerContext(sslvTLSv1_3);
  IOServer server(context->Context());
  MemoryClient client(0x303);  // offers TLS 1.2 at most
  try {
    server.Handler.FeedHandshake(client.Step());
    ADD_FAILURE() << "the handshake went through";
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.what(), "SSL library internal error.");
  }
  client.Feed(server.TakeFlight());  // the alert reached the peer
  client.Step();
  EXPECT_FALSE(client.Done());
}

TEST(MemoryBIOMode, ReadsWritesAlertsAndClose) {
  ASSERT_TRUE(Certs().Ok);
  auto context = ServerContext();
  IOServer server(context->Context());
  MemoryClient client;
  ASSERT_TRUE(Handshake(client, server));
  client.Feed(server.TakeFlight());
  client.Decrypt();  // session tickets

  // 20000 bytes in one Recv: the output grows from 4096 and holds them all.
  std::string big(20000, 'z');
  TIdBytes buffer = client.Encrypt(big);
  ASSERT_NE(server.Handler.SSLSocket(), nullptr);
  // Recv replaces the ciphertext in the buffer with plaintext. A TLS record holds at most 16384
  // bytes, so 20000 need at least two, and one call has to read them all.
  EXPECT_EQ(server.Handler.SSLSocket()->Recv(buffer), 20000);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), big);

  // Plaintext out through the write event.
  const std::string reply = "reply";
  // The result counts plaintext bytes, 5 for the word; the longer encrypted record lands in
  // Written.
  EXPECT_EQ(server.Handler.SSLSocket()->Send(reinterpret_cast<const uint8_t*>(reply.data()), 0,
                                             reply.size()),
            5);
  client.Feed(server.TakeWritten());
  EXPECT_EQ(client.Decrypt(), "reply");

  // A key update asked by the client is answered right after the read.
  auto keyUpdate = reinterpret_cast<int (*)(SSL*, int)>(kztGetTLSProc("SSL_key_update"));
  ASSERT_NE(keyUpdate, nullptr);
  // This only schedules the key update. The message leaves with the next write, so the bytes from
  // Encrypt hold the update followed by the 12 bytes of text.
  keyUpdate(client.Ssl, 1);  // SSL_KEY_UPDATE_REQUESTED
  TIdBytes update = client.Encrypt("after update");
  TIdBytes out;
  EXPECT_EQ(server.Handler.SSLSocket()->RecvIO(update, out), 12);
  const TIdBytes answer = server.TakeWritten();
  EXPECT_FALSE(answer.empty());
  // The client has to process this answer before later server records, which are encrypted with
  // the new key.
  client.Feed(answer);
  client.Decrypt();

  // Closing sends close_notify.
  server.Handler.Close();
  client.Feed(server.TakeWritten());
  int error = 0;
  client.Decrypt(&error);
  // An empty BIO alone would give SSL_ERROR_WANT_READ, so this value proves that close_notify
  // arrived.
  EXPECT_EQ(error, SSL_ERROR_ZERO_RETURN);
}

TEST(MemoryBIOMode, AWriteBeforeTheHandshakeFailsInsteadOfSpinning) {
  ASSERT_TRUE(Certs().Ok);
  auto context = ServerContext();
  IOServer server(context->Context());
  const std::string text = "too early";
  // Without peer data, SSL_write cannot complete the handshake, and repeating it changes nothing.
  // Send must therefore return a negative value rather than retry.
  EXPECT_LT(server.Handler.SSLSocket()->Send(reinterpret_cast<const uint8_t*>(text.data()), 0,
                                             text.size()),
            0);
}

TEST(MemoryBIOMode, ALPNIsChosenFromTheOffer) {
  ASSERT_TRUE(Certs().Ok);
  auto context = ServerContext();
  std::vector<std::string> offered;
  IOServer server(context->Context());
  // Set before the first handshake bytes are fed, since the choice is made while the ClientHello
  // is processed. The callback picks the client's second name, so taking the first offer would
  // fail the test.
  server.Handler.SSLSocket()->OnALPNSelect = [&](void*, const std::vector<std::string>& p,
                                                 std::string& c) {
    offered = p;
    c = "h2";
  };
  MemoryClient client(0, std::string("\x08http/1.1\x02h2"));
  ASSERT_TRUE(Handshake(client, server));
  EXPECT_EQ(offered, (std::vector<std::string>{"http/1.1", "h2"}));
  EXPECT_EQ(server.Handler.GetALPNProtocol(), "h2");
}

namespace {

// The verification callback every verifying context installs: a store
// context that belongs to no connection keeps OpenSSL's own verdict.
TEST(VerifyCallback, WithoutAConnectionThePreverifyResultStands) {
  ASSERT_TRUE(kztStartOpenSSL());
  X509_STORE_CTX* store = ::X509_STORE_CTX_new();
  ASSERT_NE(store, nullptr);
  // Both verdicts are passed in directly, so no certificate chain has to be built.
  EXPECT_EQ(kztVerifyPeerCallback(1, store), 1);
  EXPECT_EQ(kztVerifyPeerCallback(0, store), 0);
  ::X509_STORE_CTX_free(store);
}

}  // namespace
