/*
 * Checks the client's option groups as plain objects, with no connection opened. Fresh objects
 * first pin the defaults, then the parameter path is read back through its getter, and last each
 * group is copied with Assign into a second object whose fields are compared one by one. The
 * authentication group has its own test because its copy is partial: settings travel, while
 * session results and token providers stay behind.
 */
#include "client/kztWebSocket_Client.h"

#include <gtest/gtest.h>

namespace kzt {
namespace {

TEST(ClientOptions, Defaults) {
  TkztWSOptionsClient options;
  EXPECT_FALSE(options.CleanDisconnect);
  // Parameters that were never set read as "/", not as an empty string, so a request path can be
  // built from them without a check.
  EXPECT_EQ(options.GetParameters(), "/");
  EXPECT_EQ(options.FragmentedMessages, frgOnlyBuffer);
  EXPECT_EQ(options.Origin, "");
  EXPECT_TRUE(options.RaiseDisconnectExceptions);
  EXPECT_FALSE(options.ValidateUTF8);

  TkztWSAuthenticationClient_Options auth;
  EXPECT_FALSE(auth.Enabled);
  EXPECT_EQ(auth.User, "");
  EXPECT_EQ(auth.Password, "");
  EXPECT_FALSE(auth.GetURL().Enabled);
  EXPECT_FALSE(auth.GetSession().Enabled);
  EXPECT_FALSE(auth.GetBasic().Enabled);
  EXPECT_FALSE(auth.GetToken().Enabled);
  EXPECT_EQ(auth.GetToken().AuthName, "Bearer");
  EXPECT_EQ(auth.GetToken().AuthToken, "");
  // No token provider is attached at first; both are plain pointers that the application fills in.
  EXPECT_EQ(auth.GetToken().JWT, nullptr);
  EXPECT_EQ(auth.GetToken().OAuth, nullptr);

  TkztWSLoadBalancerClient_Options balancer;
  EXPECT_FALSE(balancer.Enabled);
  EXPECT_EQ(balancer.Host, "");
  EXPECT_EQ(balancer.Port, 0);
  EXPECT_EQ(balancer.GetServers().Count(), 0);

  TkztWSProxy_Options proxy;
  EXPECT_FALSE(proxy.Enabled);
  EXPECT_EQ(proxy.Port, 8080);
  EXPECT_EQ(proxy.ProxyType, pxyHTTP);
  EXPECT_EQ(proxy.Host, "");

  TkztWSQueueClient_Options queue;
  EXPECT_EQ(queue.Text().Level, qmNone);
  EXPECT_EQ(queue.Binary().Level, qmNone);
  EXPECT_EQ(queue.Ping().Level, qmNone);
}

TEST(ClientOptions, ParametersAlwaysReadWithALeadingSlash) {
  struct TCase {
    const char* Set;
    const char* Read;
  };
  // Only a missing slash is added and nothing else is tidied: "chat?room=1" gains one, "/ws/echo"
  // stays as it is, and "//twice" keeps both of its slashes.
  for (TCase c : {TCase{"", "/"}, TCase{"/", "/"}, TCase{"chat?room=1", "/chat?room=1"},
                  TCase{"/ws/echo", "/ws/echo"}, TCase{"//twice", "//twice"}}) {
    SCOPED_TRACE(c.Set);
    TkztWSOptionsClient options;
    options.SetParameters(c.Set);
    EXPECT_EQ(options.GetParameters(), c.Read);
    EXPECT_EQ(options.GetParameters(), c.Read);  // stays so
    TkztWSOptionsClient copy;
    // The path also goes through Assign, since a copy that added the slash again would turn
    // "/chat?room=1" into "//chat?room=1".
    copy.Assign(options);
    EXPECT_EQ(copy.GetParameters(), c.Read);
  }
}

// The sources get values that differ from the defaults, such as port 1080 where a new proxy group
// has 8080. A field that Assign forgot would keep its default in the target and fail here, so a
// new option needs a line in both halves.
TEST(ClientOptions, AssignCopiesEveryField) {
  TkztWSOptionsClient options, optionsTo;
  options.CleanDisconnect = true;
  options.SetParameters("/p?q=1");
  options.FragmentedMessages = frgAll;
  options.Origin = "http://origin.test";
  options.RaiseDisconnectExceptions = false;
  options.ValidateUTF8 = true;
  optionsTo.Assign(options);
  EXPECT_TRUE(optionsTo.CleanDisconnect);
  EXPECT_EQ(optionsTo.GetParameters(), "/p?q=1");
  EXPECT_EQ(optionsTo.FragmentedMessages, frgAll);
  EXPECT_EQ(optionsTo.Origin, "http://origin.test");
  EXPECT_FALSE(optionsTo.RaiseDisconnectExceptions);
  EXPECT_TRUE(optionsTo.ValidateUTF8);

  TkztWSLoadBalancerClient_Options balancer, balancerTo;
  balancer.Enabled = true;
  balancer.Host = "lb.test";
  balancer.Port = 9000;
  balancer.GetServers().Add("ws:a.test:80");
  balancer.GetServers().Add("wss:b.test:443");
  // The target starts with an entry of its own to show that Assign replaces the list: appending
  // would give three servers instead of two.
  balancerTo.GetServers().Add("stale");
  balancerTo.Assign(balancer);
  EXPECT_TRUE(balancerTo.Enabled);
  EXPECT_EQ(balancerTo.Host, "lb.test");
  EXPECT_EQ(balancerTo.Port, 9000);
  ASSERT_EQ(balancerTo.GetServers().Count(), 2);
  EXPECT_EQ(balancerTo.GetServers()[0], "ws:a.test:80");
  EXPECT_EQ(balancerTo.GetServers()[1], "wss:b.test:443");
  TStringList servers;
  servers.Add("ws:c.test:8080");
  balancerTo.SetServers(servers);  // copies, does not take over
  // The source list changes after the call, yet the target still counts one server. That one also
  // shows that the two earlier entries were replaced.
  servers.Add("more");
  EXPECT_EQ(balancerTo.GetServers().Count(), 1);

  TkztWSProxy_Options proxy, proxyTo;
  proxy.Enabled = true;
  proxy.Host = "proxy.test";
  proxy.Username = "u";
  proxy.Password = "p";
  proxy.Port = 1080;
  proxy.ProxyType = pxySocks5;
  proxyTo.Assign(proxy);
  EXPECT_TRUE(proxyTo.Enabled);
  EXPECT_EQ(proxyTo.Host, "proxy.test");
  EXPECT_EQ(proxyTo.Username, "u");
  EXPECT_EQ(proxyTo.Password, "p");
  EXPECT_EQ(proxyTo.Port, 1080);
  EXPECT_EQ(proxyTo.ProxyType, pxySocks5);

  TkztWSQueueClient_Options queue, queueTo;
  // Each queue gets a different level, so a copy that mixed up text, binary and ping would show.
  queue.Text().Level = qmLevel0;
  queue.Binary().Level = qmLevel1;
  queue.Ping().Level = qmLevel2;
  queueTo.Assign(queue);
  EXPECT_EQ(queueTo.Text().Level, qmLevel0);
  EXPECT_EQ(queueTo.Binary().Level, qmLevel1);
  EXPECT_EQ(queueTo.Ping().Level, qmLevel2);
}

// Credentials and mode switches travel; what the session request filled in
// and the token providers stay with their owner.
TEST(ClientOptions, AuthenticationAssignCopiesSettingsButNotSessionStateOrProviders) {
  TkztWSAuthenticationClient_Options auth, authTo;
  auth.Enabled = true;
  auth.User = "user-1";
  auth.Password = "pa:ss";
  auth.GetURL().Enabled = true;
  auth.GetBasic().Enabled = true;
  auth.GetSession().Enabled = true;
  // These three are filled so that the empty strings expected after the Assign prove they were
  // left out, while the session's Enabled flag does travel.
  auth.GetSession().ID = "SESSION";
  auth.GetSession().Protocols = "chat";
  auth.GetSession().Extensions = "permessage-deflate";
  auth.GetToken().Enabled = true;
  auth.GetToken().AuthName = "Token";
  auth.GetToken().AuthToken = "abc";
  // The two providers are only non-null addresses borrowed from auth itself. No provider object
  // lives there, so they may be compared with nullptr but never called through.
  auth.GetToken().JWT = reinterpret_cast<TkztHTTPComponentClientAuthToken_Base*>(&auth);
  auth.GetToken().OAuth = reinterpret_cast<TkztHTTPComponentClientAuthToken_Base*>(&auth);

  authTo.Assign(auth);
  EXPECT_TRUE(authTo.Enabled);
  EXPECT_EQ(authTo.User, "user-1");
  EXPECT_EQ(authTo.Password, "pa:ss");
  EXPECT_TRUE(authTo.GetURL().Enabled);
  EXPECT_TRUE(authTo.GetBasic().Enabled);
  EXPECT_TRUE(authTo.GetSession().Enabled);
  EXPECT_EQ(authTo.GetSession().ID, "");
  EXPECT_EQ(authTo.GetSession().Protocols, "");
  EXPECT_EQ(authTo.GetSession().Extensions, "");
  EXPECT_TRUE(authTo.GetToken().Enabled);
  EXPECT_EQ(authTo.GetToken().AuthName, "Token");
  EXPECT_EQ(authTo.GetToken().AuthToken, "abc");
  EXPECT_EQ(authTo.GetToken().JWT, nullptr);
  EXPECT_EQ(authTo.GetToken().OAuth, nullptr);

  // The mode setters copy into the owned objects.
  TkztWSAuthentication_Basic basicOff;
  auth.SetBasic(basicOff);
  EXPECT_FALSE(auth.GetBasic().Enabled);
  TkztWSAuthentication_Token token;
  // Only the token text is set here, so this object's Enabled is still false and its providers are
  // null. SetToken therefore switches the mode off in auth, yet the JWT pointer assigned earlier
  // survives.
  token.AuthToken = "xyz";
  auth.SetToken(token);
  EXPECT_EQ(auth.GetToken().AuthToken, "xyz");
  EXPECT_FALSE(auth.GetToken().Enabled);
  EXPECT_NE(auth.GetToken().JWT, nullptr);  // not part of a copy

  // From a plain authentication group only Enabled is taken.
  TkztWSAuthentication_Options plain;
  // The plain group is disabled, so authTo goes from enabled to disabled while its user name,
  // which that group does not supply, stays.
  authTo.Assign(plain);
  EXPECT_FALSE(authTo.Enabled);
  EXPECT_EQ(authTo.User, "user-1");
}

}  // namespace
}  // namespace kzt
