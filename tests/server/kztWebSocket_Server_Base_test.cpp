/*
 * Checks the server's option groups and the handshake request that is built from a list of header
 * lines. Most option tests follow one path: read the defaults of a new object, fill a second one
 * with other values, Assign it and read everything back. Since the source values differ from the
 * defaults, a setting that Assign leaves out shows up as a failure. Nested groups are reached
 * through getters that return references, and further checks make sure that they are copied and
 * not shared. The handshake test reads the parsed fields of a good request and then the exact
 * error text of refused ones.
 */
#include "server/kztWebSocket_Server_Base.h"

#include <gtest/gtest.h>

#include <string>

namespace kzt {
namespace {

// Keeps the items in order, one line each and unsplit. It supplies user lists, bindings and
// request heads.
TStringList Lines(std::initializer_list<const char*> AItems) {
  TStringList list;
  for (const char* item : AItems) list.Add(item);
  return list;
}

TEST(WSOptionsServer, DefaultsAssignAndReadTimeOutFloor) {
  TkztWSOptionsServer options;
  EXPECT_FALSE(options.CleanDisconnect);
  EXPECT_EQ(options.FragmentedMessages, frgOnlyBuffer);
  EXPECT_FALSE(options.HTMLFiles);
  EXPECT_TRUE(options.JavascriptFiles);
  EXPECT_EQ(options.GetReadTimeOut(), 10);
  EXPECT_TRUE(options.RaiseDisconnectExceptions);
  EXPECT_FALSE(options.ValidateUTF8);
  EXPECT_EQ(options.WriteTimeOut, 0);

  // The setter raises zero and negative values to 1, so what is read back can differ from what was
  // set.
  for (int32_t floor : {0, -5}) {
    options.SetReadTimeOut(floor);
    EXPECT_EQ(options.GetReadTimeOut(), 1) << floor;
  }

  TkztWSOptionsServer source;
  source.CleanDisconnect = true;
  source.FragmentedMessages = frgAll;
  source.HTMLFiles = true;
  source.JavascriptFiles = false;
  // 250 is above the floor and comes through unchanged. The target stands at 1 by now, from the
  // loop above.
  source.SetReadTimeOut(250);
  source.RaiseDisconnectExceptions = false;
  source.ValidateUTF8 = true;
  source.WriteTimeOut = 3000;  // copied too: a setter must not lose a setting
  options.Assign(source);
  EXPECT_TRUE(options.CleanDisconnect);
  EXPECT_EQ(options.FragmentedMessages, frgAll);
  EXPECT_TRUE(options.HTMLFiles);
  EXPECT_FALSE(options.JavascriptFiles);
  EXPECT_EQ(options.GetReadTimeOut(), 250);
  EXPECT_FALSE(options.RaiseDisconnectExceptions);
  EXPECT_TRUE(options.ValidateUTF8);
  EXPECT_EQ(options.WriteTimeOut, 3000);
}

TEST(WSSecurityOptions, DefaultAndAssign) {
  TkztWSSecurity_Options options, source;
  EXPECT_EQ(options.OriginsAllowed, "");
  // The list of origins is kept as one text, wildcards and commas included; neither the field nor
  // Assign splits it.
  source.OriginsAllowed = "https://*.example.com,http://localhost:*";
  options.Assign(source);
  EXPECT_EQ(options.OriginsAllowed, source.OriginsAllowed);
}

TEST(WSAuthenticationServerOptions, DefaultsAndAssignOfEveryGroup) {
  TkztWSAuthenticationServer_Options options;
  EXPECT_FALSE(options.Enabled);
  EXPECT_FALSE(options.AllowNonAuth);
  EXPECT_EQ(options.GetAuthUsers().Count(), 0);
  EXPECT_TRUE(options.GetURL().Enabled);
  EXPECT_TRUE(options.GetSession().Enabled);
  EXPECT_FALSE(options.GetBasic().Enabled);
  // The three component references start as null, so a server without them has to cope with that.
  EXPECT_EQ(options.GetJWT().JWT, nullptr);
  EXPECT_EQ(options.GetOAuth().OAuth2, nullptr);
  EXPECT_EQ(options.GetOAuth().OAuth2Provider, nullptr);

  // The referenced components are only ever compared, never reached.
  int jwt = 0, oauth2 = 0, provider = 0;
  TkztWSAuthenticationServer_Options source;
  source.Enabled = true;
  source.AllowNonAuth = true;
  // The second line has another "=" in its password. The option stores whole lines, so nothing is
  // cut off here.
  source.SetAuthUsers(Lines({"alice=secret", "bob=p=w"}));
  source.GetURL().Enabled = false;
  source.GetSession().Enabled = false;
  source.GetBasic().Enabled = true;
  // The addresses are those of plain ints, so a call through one of these pointers would be
  // undefined behaviour. Assign must copy the pointer and leave the object behind it alone.
  source.GetJWT().JWT = reinterpret_cast<IkztWSServerJWTValidator*>(&jwt);
  source.GetOAuth().OAuth2 = reinterpret_cast<IkztWSServerOAuth2Handler*>(&oauth2);
  source.GetOAuth().OAuth2Provider = reinterpret_cast<IkztWSServerOAuth2Handler*>(&provider);

  options.Assign(source);
  EXPECT_TRUE(options.Enabled);
  EXPECT_TRUE(options.AllowNonAuth);
  ASSERT_EQ(options.GetAuthUsers().Count(), 2);
  EXPECT_EQ(options.GetAuthUsers()[1], "bob=p=w");
  EXPECT_FALSE(options.GetURL().Enabled);
  EXPECT_FALSE(options.GetSession().Enabled);
  EXPECT_TRUE(options.GetBasic().Enabled);
  EXPECT_EQ(options.GetJWT().JWT, source.GetJWT().JWT);
  EXPECT_EQ(options.GetOAuth().OAuth2, source.GetOAuth().OAuth2);
  EXPECT_EQ(options.GetOAuth().OAuth2Provider, source.GetOAuth().OAuth2Provider);

  // The owned groups stay owned: changing the source afterwards changes nothing here.
  source.GetAuthUsers().Clear();
  source.GetBasic().Enabled = false;
  EXPECT_EQ(options.GetAuthUsers().Count(), 2);
  EXPECT_TRUE(options.GetBasic().Enabled);

  // From a plain authentication group only Enabled arrives.
  TkztWSAuthentication_Options plain;
  // Enabled was true before, so false shows that it was copied. AllowNonAuth and the groups are
  // not part of the plain type and keep their values.
  options.Assign(plain);
  EXPECT_FALSE(options.Enabled);
  EXPECT_TRUE(options.AllowNonAuth);
  EXPECT_TRUE(options.GetBasic().Enabled);

  // An Assign that cleared the user list before copying would lose both lines here.
  options.Assign(options);  // self-assignment keeps everything
  EXPECT_EQ(options.GetAuthUsers().Count(), 2);

  // Group setters copy.
  TkztWSAuthenticationServer_Basic basic;
  basic.Enabled = false;
  // Basic was still enabled up to here, so false can only come from the setter.
  options.SetBasic(basic);
  EXPECT_FALSE(options.GetBasic().Enabled);
}

TEST(WSFallBackOptions, DefaultsAndAssign) {
  TkztWSFallBack_Options options;
  EXPECT_EQ(options.GetFlash().Domain, "*");
  EXPECT_FALSE(options.GetFlash().Enabled);
  EXPECT_EQ(options.GetFlash().Ports, "*");
  EXPECT_FALSE(options.GetServerSentEvents().Enabled);
  EXPECT_EQ(options.GetServerSentEvents().Retry, 3000);

  TkztWSFallBack_Options source;
  source.GetFlash().Domain = "example.com";
  source.GetFlash().Enabled = true;
  source.GetFlash().Ports = "80,443";
  source.GetServerSentEvents().Enabled = true;
  source.GetServerSentEvents().Retry = 500;
  options.Assign(source);
  EXPECT_EQ(options.GetFlash().Domain, "example.com");
  EXPECT_TRUE(options.GetFlash().Enabled);
  EXPECT_EQ(options.GetFlash().Ports, "80,443");
  EXPECT_TRUE(options.GetServerSentEvents().Enabled);
  EXPECT_EQ(options.GetServerSentEvents().Retry, 500);

  TkztWSFallBack_SSE sse;
  // A new group carries the default of 3000, which replaces the 500 assigned before: the setter
  // takes over the group's values as they are, defaults included.
  options.SetServerSentEvents(sse);
  EXPECT_EQ(options.GetServerSentEvents().Retry, 3000);
}

TEST(WSHTTP2ServerOptions, DefaultsAndAssign) {
  TkztWSHTTP2Server_Options options;
  EXPECT_TRUE(options.GetAltSvc().Enabled);
  EXPECT_FALSE(options.Enabled);
  EXPECT_FALSE(options.GetEvents().OnConnect);
  EXPECT_FALSE(options.GetEvents().OnDisconnect);
  EXPECT_EQ(options.FragmentedData, h2fdOnlyBuffer);
  // This reference is taken before Assign and read again after it. The new values can appear
  // through it only if Assign writes into the existing settings object; replacing that object
  // would leave the reference dangling.
  const TkztHTTP2ServerSettings& settings = options.GetSettings();
  EXPECT_FALSE(settings.EnableConnectProtocol);
  EXPECT_TRUE(settings.EnablePush);
  // 4096, 65535 and 16384 are also the initial values that HTTP/2 itself defines. The limits on
  // streams and header list are the server's own, as the protocol starts without any.
  EXPECT_EQ(settings.HeaderTableSize, 4096);
  EXPECT_EQ(settings.InitialWindowSize, 65535);
  EXPECT_EQ(settings.MaxConcurrentStreams, 100);
  EXPECT_EQ(settings.MaxFrameSize, 16384);
  EXPECT_EQ(settings.MaxHeaderListSize, 65536);

  TkztWSHTTP2Server_Options source;
  source.GetAltSvc().Enabled = false;
  source.Enabled = true;
  source.GetEvents().OnConnect = true;
  source.GetEvents().OnDisconnect = true;
  source.FragmentedData = h2fdAll;
  TkztHTTP2ServerSettings& s = source.GetSettings();
  s.EnableConnectProtocol = true;
  s.EnablePush = false;
  // Five different numbers, so that two mixed-up fields are noticed. HTTP/2 doesn't allow a frame
  // size below 16384, yet 4 is kept: the group stores values without checking their range.
  s.HeaderTableSize = 1;
  s.InitialWindowSize = 2;
  s.MaxConcurrentStreams = 3;
  s.MaxFrameSize = 4;
  s.MaxHeaderListSize = 5;
  options.Assign(source);
  EXPECT_FALSE(options.GetAltSvc().Enabled);
  EXPECT_TRUE(options.Enabled);
  EXPECT_TRUE(options.GetEvents().OnConnect);
  EXPECT_TRUE(options.GetEvents().OnDisconnect);
  EXPECT_EQ(options.FragmentedData, h2fdAll);
  EXPECT_TRUE(settings.EnableConnectProtocol);
  EXPECT_FALSE(settings.EnablePush);
  EXPECT_EQ(settings.HeaderTableSize, 1);
  EXPECT_EQ(settings.InitialWindowSize, 2);
  EXPECT_EQ(settings.MaxConcurrentStreams, 3);
  EXPECT_EQ(settings.MaxFrameSize, 4);
  EXPECT_EQ(settings.MaxHeaderListSize, 5);
  // Equal values alone would not rule out a shared object, so the addresses are compared too.
  EXPECT_NE(&options.GetSettings(), &source.GetSettings());
}

TEST(HTTPUploadFilesServer, DefaultsAndAssign) {
  TkztHTTPUploadFilesServer options, source;
  EXPECT_EQ(options.MinSize, 0);
  EXPECT_TRUE(options.RemoveBoundaries);
  EXPECT_EQ(options.SaveDirectory, "");
  EXPECT_EQ(options.StreamType, pstMemoryStream);
  // 2 to the power of 40 doesn't fit in 32 bits. Cut down to them it would become 0, which is the
  // default, and the file size limit would be gone.
  source.MinSize = int64_t{1} << 40;
  source.RemoveBoundaries = false;
  source.SaveDirectory = "/tmp/uploads";
  source.StreamType = pstFileStream;
  options.Assign(source);
  EXPECT_EQ(options.MinSize, int64_t{1} << 40);
  EXPECT_FALSE(options.RemoveBoundaries);
  EXPECT_EQ(options.SaveDirectory, "/tmp/uploads");
  EXPECT_EQ(options.StreamType, pstFileStream);
}

TEST(WSThreadPoolOptions, DefaultsAndAssign) {
  TkztWSThreadPool_Options options, source;
  EXPECT_EQ(options.MaxThreads, 0);
  EXPECT_EQ(options.PoolSize, 32);
  // Two different values, so that a swap of the fields is noticed. Neither is adjusted to the
  // other.
  source.MaxThreads = 7;
  source.PoolSize = 3;
  options.Assign(source);
  EXPECT_EQ(options.MaxThreads, 7);
  EXPECT_EQ(options.PoolSize, 3);
}

TEST(WSIOHandlerOptions, DefaultsAndAssignThroughTheGroups) {
  TkztWSIOHandler_Options options;
  EXPECT_EQ(options.IOHandlerType, iohDefault);
  EXPECT_EQ(options.GetIOCP().WorkOpThreads, 0);
  EXPECT_EQ(options.GetIOCP().AcceptExMultiplier, 1);
  EXPECT_EQ(options.GetIOCP().IOCPThreads, 0);
  EXPECT_EQ(options.GetIOCP().TimeOut, 30000);
  EXPECT_EQ(options.GetEPOLL().WorkOpThreads, 0);
  EXPECT_EQ(options.GetEPOLL().EPOLLThreads, 0);

  TkztWSIOHandler_Options source;
  source.IOHandlerType = iohEPOLL;
  // The numbers 1 to 6 run on through both groups because each has its own WorkOpThreads: 1 here
  // and 5 in the other one must not be mixed up.
  source.GetIOCP().WorkOpThreads = 1;
  source.GetIOCP().AcceptExMultiplier = 2;
  source.GetIOCP().IOCPThreads = 3;
  source.GetIOCP().TimeOut = 4;
  source.GetEPOLL().WorkOpThreads = 5;
  source.GetEPOLL().EPOLLThreads = 6;
  options.Assign(source);
  EXPECT_EQ(options.IOHandlerType, iohEPOLL);
  EXPECT_EQ(options.GetIOCP().WorkOpThreads, 1);
  EXPECT_EQ(options.GetIOCP().AcceptExMultiplier, 2);
  EXPECT_EQ(options.GetIOCP().IOCPThreads, 3);
  EXPECT_EQ(options.GetIOCP().TimeOut, 4);
  EXPECT_EQ(options.GetEPOLL().WorkOpThreads, 5);
  EXPECT_EQ(options.GetEPOLL().EPOLLThreads, 6);

  // Between the two kinds of group only the shared WorkOpThreads travels.
  options.SetIOCP(source.GetEPOLL());
  // The 5 comes from the other kind of group and replaces the 1, while 2 and 4 are left from the
  // Assign above. The setter therefore has to accept a group that lacks the fields of its own
  // kind.
  EXPECT_EQ(options.GetIOCP().WorkOpThreads, 5);
  EXPECT_EQ(options.GetIOCP().AcceptExMultiplier, 2);
  EXPECT_EQ(options.GetIOCP().TimeOut, 4);
}

TEST(WSLoadBalancerServerOptions, DefaultsAndAssign) {
  TkztWSLoadBalancerServer_Options options;
  EXPECT_FALSE(options.AutoRegisterBindings);
  EXPECT_EQ(options.AutoRestart, 0);
  EXPECT_FALSE(options.Enabled);
  EXPECT_EQ(options.Host, "");
  EXPECT_EQ(options.Port, 0);
  EXPECT_EQ(options.GetBindings().Count(), 0);
  EXPECT_EQ(options.Guid, "");

  TkztWSLoadBalancerServer_Options source;
  source.AutoRegisterBindings = true;
  source.AutoRestart = 30;
  source.Enabled = true;
  source.Host = "balancer.local";
  source.Port = 8088;
  // The bindings contain colons of their own and are stored as whole lines, not taken apart.
  source.SetBindings(Lines({"ws:127.0.0.1:80", "wss:127.0.0.1:443"}));
  source.Guid = "0123456789ABCDEF0123456789ABCDEF";
  options.Assign(source);
  EXPECT_TRUE(options.AutoRegisterBindings);
  EXPECT_EQ(options.AutoRestart, 30);
  EXPECT_TRUE(options.Enabled);
  EXPECT_EQ(options.Host, "balancer.local");
  EXPECT_EQ(options.Port, 8088);
  ASSERT_EQ(options.GetBindings().Count(), 2);
  EXPECT_EQ(options.GetBindings()[1], "wss:127.0.0.1:443");
  EXPECT_EQ(options.Guid, source.Guid);
}

// The plain string-list form: no Hixie-76 keys, a "Sec-WebSocket-Key" is required.
TEST(WSHandShakeServerBase, StringListFormNeedsAnRFC6455Key) {
  // The constructor does the parsing, so a finished object stands for an accepted request. Get
  // holds the path without method and version. The specification comes out as RFC 6455 although
  // the lines have no version header.
  TkztWSHandShakeServer_Base request(
      Lines({"GET /chat HTTP/1.1", "Host: h", "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: abc==", "Origin: http://o"}));
  EXPECT_EQ(request.Get, "/chat");
  EXPECT_EQ(request.Key, "abc==");
  EXPECT_EQ(request.Origin, "http://o");
  EXPECT_EQ(request.GetSpecification(), spRFC6455);

  // In the first case the numbered keys don't make up for the missing plain one. In the second the
  // key is there, but the request line says HTTP/1.0, and the error names the GET line.
  struct TCase {
    const char* Name;
    TStringList Head;
    const char* Error;
  } cases[] = {
      {"hixie keys do not count",
       Lines({"GET / HTTP/1.1", "Sec-WebSocket-Key1: 1 2", "Sec-WebSocket-Key2: 3 4"}),
       "Error Decoding Header: WebSocket-Key"},
      {"refusals of the lines apply", Lines({"GET / HTTP/1.0", "Sec-WebSocket-Key: k"}),
       "Error Decoding Header: GET"},
  };
  for (const TCase& c : cases) {
    try {
      // The refusal is an exception from the constructor, so the next line is reached only if the
      // head was accepted. It doesn't stop the loop, and the remaining cases still run.
      TkztWSHandShakeServer_Base refused(c.Head);
      ADD_FAILURE() << c.Name << ": accepted";
    } catch (const TkztWSException& e) {
      EXPECT_EQ(e.Message, c.Error) << c.Name;
    }
  }
}

}  // namespace
}  // namespace kzt
