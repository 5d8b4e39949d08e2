// Tokens exchanged with independent implementations: PyJWT (Debian
// python3-jwt) both ways and node 'jose' verifying ours, for all nine
// algorithms, with keys made by openssl genpkey in PKCS#8 and traditional form.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "authorization/kztHTTP_JWT_Client.h"
#include "authorization/kztHTTP_JWT_Server.h"
#include "core/kztJSON.h"
#include "tests/authorization/kztJWTTestKeys.h"
#include "tests/support/kztTestShell.h"

namespace kzt {
namespace {

using kzt::test::RunShell;

// A file that cannot be opened gives an empty string and no error, so a caller has to check the
// content where it matters, as the set-up does.
std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only text closed by a newline counts as a line: "a\nb" gives just "a". A peer must therefore end
// its last answer with a newline, or the size checks in the tests fail.
std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> out;
  size_t start = 0, end;
  while ((end = AText.find('\n', start)) != std::string::npos) {
    out.push_back(AText.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The text of a member of one JSON answer line ("" when absent).
std::string Member(const std::string& ALine, const std::string& AName) {
  TkztJSON doc;
  doc.Read(ALine);
  auto node = doc.GetNode(AName);
  return node ? node->GetValue() : std::string();
}

// For the HS algorithms privateKey is the shared secret itself and publicKey stays empty. For the
// others both are paths, which OurToken and OurCheck read and the peers receive as they are.
struct TKeyCase {
  TkztHTTP_JWT_Algorithm alg;
  std::string privateKey;  // file, or the HS secret
  std::string publicKey;
};

class TJWTInteropTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one set of generated keys and the slow RSA
  // generation happens a single time.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kzt-jwt-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Dir = pattern;
    const std::string gen =
        "cd " + Dir +
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem"
        " && openssl pkey -in rsa.pem -traditional -out rsa_trad.pem"
        " && openssl pkey -in rsa.pem -pubout -out rsa_pub.pem";
    // All commands are chained with &&, so the first failure stops the rest.
    std::string all = gen;
    for (const char* curve : {"P-256", "P-384", "P-521"}) {
      const std::string n = curve;
      // genpkey writes PKCS#8, while the ec command rewrites the same key in the traditional form.
      // That gives two private files for one public key.
      all += " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + n + " -out " + n +
             ".pem && openssl ec -in " + n + ".pem -out " + n + "_trad.pem" +
             " && openssl pkey -in " + n + ".pem -pubout -out " + n + "_pub.pem";
    }
    // The parentheses make the redirection cover the whole chain. Since the output is dropped, a
    // failure shows only in the checks that follow.
    RunShell("(" + all + ") >/dev/null 2>&1");
    // This file comes from the last curve, so finding it filled shows that the earlier commands
    // succeeded. The header lines also prove that both files really have the traditional form and
    // are not PKCS#8 again.
    ASSERT_NE(ReadFile(Dir + "/P-521_trad.pem").find("BEGIN EC PRIVATE KEY"), std::string::npos);
    ASSERT_NE(ReadFile(Dir + "/rsa_trad.pem").find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(Dir); }

  // Each algorithm with a PKCS#8 and a traditional private key.
  static std::vector<TKeyCase> Cases() {
    std::vector<TKeyCase> out;
    // The loop and the range comparisons rely on the enum order: HS, then RS, then ES, without
    // gaps. Three HS cases plus two key forms for each of the six others make 15.
    for (int i = jwtHS256; i <= jwtES512; ++i) {
      const auto alg = static_cast<TkztHTTP_JWT_Algorithm>(i);
      if (alg <= jwtHS512) {
        out.push_back({alg, "interop-secret-" + std::to_string(i), ""});
        continue;
      }
      const std::string base = alg <= jwtRS512   ? "rsa"
                               : alg == jwtES256 ? "P-256"
                               : alg == jwtES384 ? "P-384"
                                                 : "P-521";
      for (const char* form : {".pem", "_trad.pem"})
        out.push_back({alg, Dir + "/" + base + form, Dir + "/" + base + "_pub.pem"});
    }
    return out;
  }

  static std::string OurToken(const TKeyCase& ACase, const std::string& ASubject) {
    TkztHTTPComponentClient_JWT client;
    auto& o = client.GetJWTOptions();
    o.GetHeader().alg = ACase.alg;
    o.GetPayload().sub = ASubject;
    // The value is passed as a string, yet the Python test looks for the bare number 42 in the
    // payload, so the client has to write it as a JSON number.
    o.GetPayload().AddKeyValue("n", std::string("42"));
    o.RefreshTokenAfter = 300;
    if (ACase.alg <= jwtHS512)
      o.GetAlgorithms().GetHS().Secret = ACase.privateKey;
    else if (ACase.alg <= jwtRS512)
      o.GetAlgorithms().GetRS().GetPrivateKey().SetText(ReadFile(ACase.privateKey));
    else
      o.GetAlgorithms().GetES().GetPrivateKey().SetText(ReadFile(ACase.privateKey));
    return client.Sign();
  }

  // Each call builds a new validator and loads key material only for the family under test, so
  // acceptance cannot come from a key left by an earlier case.
  static bool OurCheck(const TKeyCase& ACase, const std::string& AToken) {
    TkztHTTPComponentServer_JWT validator;
    auto& a = validator.GetJWTOptions().GetAlgorithms();
    a.GetHS().Secret = ACase.alg <= jwtHS512 ? ACase.privateKey : "";
    if (ACase.alg >= jwtRS256 && ACase.alg <= jwtRS512)
      a.GetRS().GetPublicKey().SetText(ReadFile(ACase.publicKey));
    if (ACase.alg >= jwtES256) a.GetES().GetPublicKey().SetText(ReadFile(ACase.publicKey));
    return validator.IsJWTTokenValid(nullptr, AToken);
  }

  // An HS secret serves both directions, so APrivate matters only for RSA and EC keys.
  static std::string KeyFor(const TKeyCase& ACase, bool APrivate) {
    return ACase.alg <= jwtHS512 ? ACase.privateKey : APrivate ? ACase.privateKey : ACase.publicKey;
  }

  static std::string Peer(const std::string& ACommand, const std::string& ARequests) {
    const std::string file = Dir + "/requests.jsonl";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the shell command opens the file. Each call overwrites the requests of the previous one.
    std::ofstream(file, std::ios::binary) << ARequests;
    // Error output is merged into the answers, so a peer that fails leaves its message in the text
    // that the tests print.
    return RunShell(ACommand + " < " + file + " 2>&1");
  }

  static inline std::string Dir;
};

// Nothing is escaped, so the text must hold no quote, backslash or control character. The
// algorithm names, paths, secrets and tokens passed here meet that.
std::string Quoted(const std::string& AText) {
  return "\"" + AText + "\"";
}

TEST_F(TJWTInteropTest, PyJWTVerifiesOurTokensAndWeVerifyItsTokens) {
  const std::vector<TKeyCase> cases = Cases();
  // Both batches hold one JSON object per line in the order of the cases, so answer i belongs to
  // case i and one start of the peer serves a whole batch.
  std::string verify, sign;
  std::vector<std::string> ours;
  for (const TKeyCase& c : cases) {
    const std::string alg = kztGetJWTAlgorithmName(c.alg);
    ours.push_back(OurToken(c, "to-python"));
    verify += R"({"op":"verify","alg":)" + Quoted(alg) + R"(,"key":)" + Quoted(KeyFor(c, false)) +
              R"(,"token":)" + Quoted(ours.back()) + "}\n";
    // The expiry is the start of the year 2100 in UTC, so the token is still current when OurCheck
    // sees it.
    sign += R"({"op":"sign","alg":)" + Quoted(alg) + R"(,"key":)" + Quoted(KeyFor(c, true)) +
            R"(,"payload":{"sub":"from-python","exp":4102444800}})" + "\n";
  }
  const std::string peer =
      "/usr/bin/python3 " + std::string(KZT_SOURCE_DIR) + "/tests/peers/jwt_peer.py";
  const std::vector<std::string> verified = Lines(Peer(peer, verify));
  const std::vector<std::string> signedByPython = Lines(Peer(peer, sign));
  // The sizes must match before the loop uses i as an index. The peer call in the message is
  // evaluated only on failure, when it runs again to show its output.
  ASSERT_EQ(verified.size(), cases.size()) << Peer(peer, verify);
  ASSERT_EQ(signedByPython.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string what = kztGetJWTAlgorithmName(cases[i].alg) + " " + cases[i].privateKey;
    // Python puts a space after the colon in its JSON, and node in the other test does not, so the
    // two search texts differ.
    EXPECT_NE(verified[i].find(R"("sub": "to-python")"), std::string::npos) << what << verified[i];
    EXPECT_NE(verified[i].find(R"("n": 42)"), std::string::npos) << what << verified[i];
    const std::string token = Member(signedByPython[i], "token");
    ASSERT_FALSE(token.empty()) << what << signedByPython[i];
    EXPECT_TRUE(OurCheck(cases[i], token)) << what << " " << token;
    // One character of the signature changed: refused.
    std::string altered = token;
    // The last base64url character can carry unused bits: of the 43 characters for a 32-byte MAC,
    // the final one holds only four. Changing it might leave the bytes as they were, so a
    // character further inside is changed.
    altered[altered.size() - 5] = altered[altered.size() - 5] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(OurCheck(cases[i], altered)) << what;
  }
}

TEST_F(TJWTInteropTest, NodeJoseVerifiesOurTokens) {
  const std::string dir = std::string(KZT_SOURCE_DIR) + "/tests/peers";
  // The shell is asked for node only when the jose folder exists. Without either of them the test
  // is skipped and not failed.
  if (!std::filesystem::exists(dir + "/node_modules/jose") || RunShell("command -v node").empty())
    GTEST_SKIP() << "node 'jose' is not installed (tests/peers/install-node-peers.sh)";
  const std::vector<TKeyCase> cases = Cases();
  std::string requests;
  for (const TKeyCase& c : cases)
    requests += R"({"alg":)" + Quoted(kztGetJWTAlgorithmName(c.alg)) + R"(,"key":)" +
                Quoted(KeyFor(c, false)) + R"(,"token":)" + Quoted(OurToken(c, "to-node")) + "}\n";
  const std::vector<std::string> answers = Lines(Peer("node " + dir + "/jwt_peer.mjs", requests));
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_NE(answers[i].find(R"("sub":"to-node")"), std::string::npos)
        << kztGetJWTAlgorithmName(cases[i].alg) << " " << cases[i].privateKey << ": " << answers[i];
}

}  // namespace
}  // namespace kzt
