/*
 * Checks the option groups of the WebSocket components in two ways: what a freshly constructed
 * group holds, and what Assign carries from one group to another. The copy tests lean on the
 * defaults test, because a copied value proves something only when it differs from what the target
 * already held. Nested groups are reached through getters, for writing as well as reading. Each
 * test builds its own local objects, so the tests can run in any order.
 */
#include "core/kztWebSocket_Component_Options.h"

#include <gtest/gtest.h>

namespace kzt {
namespace {

// Nothing is set before the checks, so they see only what construction leaves behind. EXPECT
// macros carry on after a failure, so one run reports every default that has moved.
TEST(ComponentOptions, DefaultsAreTheDocumentedOnes) {
  TkztWSHeartBeat_Options heartBeat;
  EXPECT_FALSE(heartBeat.Enabled);
  EXPECT_EQ(heartBeat.Interval, 300);
  EXPECT_EQ(heartBeat.Timeout, 0);

  TkztWSSpecifications specs;
  EXPECT_TRUE(specs.RFC6455);
  EXPECT_FALSE(specs.RFC8441);
  EXPECT_TRUE(specs.GetDrafts().Hixie76);

  TkztWSOptimization_Options optimizations;
  EXPECT_TRUE(optimizations.GetConnections().Enabled);
  EXPECT_EQ(optimizations.GetConnections().CacheSize, 100);
  EXPECT_EQ(optimizations.GetConnections().GroupLevel, 1);
  EXPECT_TRUE(optimizations.GetChannels().Enabled);
  EXPECT_TRUE(optimizations.GetConnectionsFree().Enabled);
  EXPECT_EQ(optimizations.GetConnectionsFree().Interval, 60);

  TkztWSWatchDogServer_Options serverWatchDog;
  EXPECT_FALSE(serverWatchDog.Enabled);
  EXPECT_EQ(serverWatchDog.Interval, 60);
  EXPECT_EQ(serverWatchDog.Attempts, 0);
  EXPECT_FALSE(serverWatchDog.GetMonitor().Enabled);
  EXPECT_EQ(serverWatchDog.GetMonitor().Timeout, 10);

  TkztWSWatchDogClient_Options clientWatchDog;
  EXPECT_FALSE(clientWatchDog.Enabled);
  EXPECT_EQ(clientWatchDog.Interval, 10);
  EXPECT_EQ(clientWatchDog.Attempts, 0);

  TkztWSAuthentication_Token token;
  EXPECT_EQ(token.AuthName, "Bearer");
  EXPECT_TRUE(token.AuthToken.empty());
  EXPECT_FALSE(token.Enabled);

  TkztWSSSL_Options ssl;
  EXPECT_EQ(ssl.Port, 0);
  EXPECT_TRUE(ssl.GetOpenSSL_Options().CipherList.empty());
  EXPECT_FALSE(ssl.GetOpenSSL_Options().ECDHE);
}

TEST(ComponentOptions, AssignCopiesNestedGroups) {
  TkztWSSpecifications specs;
  specs.RFC6455 = false;
  specs.RFC8441 = true;
  // The write goes through the getter, so the getter must give access to the group held by specs;
  // with a returned copy, Hixie76 would stay true and the check below would fail.
  specs.GetDrafts().Hixie76 = false;
  TkztWSSpecifications specsCopy;
  specsCopy.Assign(specs);
  EXPECT_FALSE(specsCopy.RFC6455);
  EXPECT_TRUE(specsCopy.RFC8441);
  EXPECT_FALSE(specsCopy.GetDrafts().Hixie76);

  TkztWSOptimization_Options optimizations;
  // Each value differs from its default, so a field that Assign skipped would show up: CacheSize
  // would read 100 instead of 7, and GroupLevel 1 instead of 3.
  optimizations.GetConnections().CacheSize = 7;
  optimizations.GetConnections().GroupLevel = 3;
  optimizations.GetChannels().Enabled = false;
  optimizations.GetConnectionsFree().Interval = 1;
  TkztWSOptimization_Options optimizationsCopy;
  optimizationsCopy.Assign(optimizations);
  EXPECT_EQ(optimizationsCopy.GetConnections().CacheSize, 7);
  EXPECT_EQ(optimizationsCopy.GetConnections().GroupLevel, 3);
  EXPECT_FALSE(optimizationsCopy.GetChannels().Enabled);
  EXPECT_EQ(optimizationsCopy.GetConnectionsFree().Interval, 1);

  TkztWSWatchDogServer_Options watchDog;
  watchDog.Enabled = true;
  watchDog.Attempts = 4;
  watchDog.GetMonitor().Enabled = true;
  watchDog.GetMonitor().Timeout = 3;
  TkztWSWatchDogServer_Options watchDogCopy;
  watchDogCopy.Assign(watchDog);
  EXPECT_TRUE(watchDogCopy.Enabled);
  EXPECT_EQ(watchDogCopy.Attempts, 4);
  EXPECT_TRUE(watchDogCopy.GetMonitor().Enabled);
  EXPECT_EQ(watchDogCopy.GetMonitor().Timeout, 3);

  // From a plain watchdog group only the shared fields change.
  TkztWSWatchDogClient_Options plain;
  // 5 matches neither the client default of 10 nor the 60 the target holds from the first Assign,
  // so reading 5 shows that Interval was copied.
  plain.Interval = 5;
  watchDogCopy.Assign(plain);
  EXPECT_EQ(watchDogCopy.Interval, 5);
  // Still true from the earlier server-to-server Assign, so the second call must not reset the
  // nested monitor group.
  EXPECT_TRUE(watchDogCopy.GetMonitor().Enabled);
}

TEST(ComponentOptions, ServerTLSAssignKeepsEverySetting) {
  TkztWSSSL_Options source;
  source.CertFile = "cert.pem";
  source.Port = 8443;
  source.GetOpenSSL_Options().CipherList = "HIGH";
  source.GetOpenSSL_Options().ECDHE = true;
  source.GetOpenSSL_Options().APIVersion = oslAPI_1_1;
  source.GetVerifyCertificate_Options().FailIfNoCertificate = true;

  TkztWSSSL_Options target;
  target.Assign(source);
  EXPECT_EQ(target.CertFile, "cert.pem");
  EXPECT_EQ(target.Port, 8443);
  EXPECT_EQ(target.GetOpenSSL_Options().CipherList, "HIGH");
  EXPECT_TRUE(target.GetOpenSSL_Options().ECDHE);
  EXPECT_EQ(target.GetOpenSSL_Options().APIVersion, oslAPI_1_1);
  EXPECT_TRUE(target.GetVerifyCertificate_Options().FailIfNoCertificate);

  // From the client's TLS group only the shared base fields are taken.
  TkztWSTLS_Options client;
  client.CertFile = "client.pem";
  target.Assign(client);
  EXPECT_EQ(target.CertFile, "client.pem");
  // Port keeps the 8443 from the first Assign; a reset to the default would give 0.
  EXPECT_EQ(target.Port, 8443);
}

}  // namespace
}  // namespace kzt
