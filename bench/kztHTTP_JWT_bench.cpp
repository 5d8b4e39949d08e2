// Signing and verification per algorithm, each beside a baseline measured in
// the same run: the raw libcrypto call for HS256 (one-shot HMAC), and the
// figures of `openssl speed` for RSA-2048 and the three ECDSA curves.
//
// The *_vs_* benchmarks report ratio = our operations per second / the
// baseline's; for verification the targets are 300,000 HS256 tokens per
// second on one core and at least 0.7 of `openssl speed` for RS and ES.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "authorization/kztHTTP_JWT_Client.h"
#include "authorization/kztHTTP_JWT_Server.h"

namespace {

using namespace kzt;

// Writes the key to a memory BIO and copies the text out. The private form is written unencrypted,
// as no cipher or passphrase is passed. The caller keeps ownership of AKey.
std::string PEM(EVP_PKEY* AKey, bool APrivate) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (APrivate)
    PEM_write_bio_PrivateKey(bio, AKey, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PUBKEY(bio, AKey);
  char* data = nullptr;
  // The pointer is borrowed from the BIO, so the string has to be built before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// PEM text of one key pair. Both strings stay empty for the HS algorithms, which sign with a
// shared secret instead.
struct TKeys {
  std::string Private, Public;
};

// One key per family member, made once.
const TKeys& KeysFor(TkztHTTP_JWT_Algorithm AAlg) {
  static std::map<int, TKeys> keys;
  // Relies on the enum listing HS, then RS, then ES. The HS members share slot 0 and the RS
  // members share one RSA key in slot 1, as only their hash differs. Each ES member uses its own
  // value, because each needs a different curve: jwtRS384 gives 1, while jwtES384 gives its own
  // slot and a P-384 key.
  const int slot = AAlg <= jwtHS512 ? 0 : AAlg <= jwtRS512 ? 1 : static_cast<int>(AAlg);
  auto it = keys.find(slot);
  if (it != keys.end()) return it->second;
  EVP_PKEY* key = nullptr;
  if (slot == 1)
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  else if (slot != 0)
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC",
                            AAlg == jwtES256   ? "P-256"
                            : AAlg == jwtES384 ? "P-384"
                                               : "P-521");
  TKeys k;
  // Null for the HS slot, and also when key generation fails. Either way an empty pair is stored,
  // and later calls return it without another attempt.
  if (key) {
    k.Private = PEM(key, true);
    k.Public = PEM(key, false);
    EVP_PKEY_free(key);
  }
  // The returned reference stays good for the whole run, since a std::map doesn't move its
  // elements when others are added.
  return keys.emplace(slot, k).first->second;
}

// Builds the signer for an algorithm on first use and keeps it, so key generation and setup happen
// once per algorithm, outside the timed loops.
TkztHTTPComponentClient_JWT& Client(TkztHTTP_JWT_Algorithm AAlg) {
  static std::map<int, std::unique_ptr<TkztHTTPComponentClient_JWT>> clients;
  auto& c = clients[AAlg];
  if (!c) {
    c = std::make_unique<TkztHTTPComponentClient_JWT>();
    auto& o = c->GetJWTOptions();
    o.GetHeader().alg = AAlg;
    o.GetPayload().sub = "user-1";
    o.GetPayload().iss = "bench";
    o.RefreshTokenAfter = 3600;
    o.GetAlgorithms().GetHS().Secret = "a-secret-of-32-bytes-for-hs-256!";
    // Both key fields get the same text, which saves a branch on the family. For jwtES256 each
    // holds the P-256 key; for the HS algorithms each gets an empty text.
    o.GetAlgorithms().GetRS().GetPrivateKey().SetText(KeysFor(AAlg).Private);
    o.GetAlgorithms().GetES().GetPrivateKey().SetText(KeysFor(AAlg).Private);
  }
  return *c;
}

// The counterpart of Client. It accepts that signer's tokens because the secret is the same
// literal and KeysFor hands both sides halves of one cached pair; changing either side alone makes
// BM_Verify skip with an error.
TkztHTTPComponentServer_JWT& Validator(TkztHTTP_JWT_Algorithm AAlg) {
  static std::map<int, std::unique_ptr<TkztHTTPComponentServer_JWT>> validators;
  auto& v = validators[AAlg];
  if (!v) {
    v = std::make_unique<TkztHTTPComponentServer_JWT>();
    auto& a = v->GetJWTOptions().GetAlgorithms();
    a.GetHS().Secret = "a-secret-of-32-bytes-for-hs-256!";
    a.GetRS().GetPublicKey().SetText(KeysFor(AAlg).Public);
    a.GetES().GetPublicKey().SetText(KeysFor(AAlg).Public);
  }
  return *v;
}

void BM_Sign(benchmark::State& state) {
  const auto alg = static_cast<TkztHTTP_JWT_Algorithm>(state.range(0));
  auto& client = Client(alg);
  // Covers the whole Sign call on a prepared client, not just the cryptographic operation.
  for (auto _ : state) benchmark::DoNotOptimize(client.Sign());
  state.SetLabel(kztGetJWTAlgorithmName(alg));
  state.SetItemsProcessed(state.iterations());
}

// The whole check a server makes per request: split, decode, signature, claims.
void BM_Verify(benchmark::State& state) {
  const auto alg = static_cast<TkztHTTP_JWT_Algorithm>(state.range(0));
  const std::string token = Client(alg).Sign();
  auto& validator = Validator(alg);
  // Checked once before timing, since a refused token would measure the failure path. After
  // SkipWithError the loop below runs no iterations.
  if (!validator.IsJWTTokenValid(nullptr, token)) state.SkipWithError("token refused");
  for (auto _ : state) benchmark::DoNotOptimize(validator.IsJWTTokenValid(nullptr, token));
  state.SetLabel(kztGetJWTAlgorithmName(alg));
  state.SetItemsProcessed(state.iterations());
}

// The signature check alone (what Validate does: split, decode, signature).
void BM_VerifySignature(benchmark::State& state) {
  const auto alg = static_cast<TkztHTTP_JWT_Algorithm>(state.range(0));
  const std::string token = Client(alg).Sign();
  auto& validator = Validator(alg);
  std::string header, payload, error;
  for (auto _ : state) benchmark::DoNotOptimize(validator.Validate(token, header, payload, error));
  state.SetLabel(kztGetJWTAlgorithmName(alg));
  state.SetItemsProcessed(state.iterations());
}

// The HMAC signer's check of a signature segment alone.
void BM_HS256_SignatureOnly(benchmark::State& state) {
  const std::string token = Client(jwtHS256).Sign();
  // The first and last dots bound the three segments. For "hhh.ppp.sss" a is 3 and b is 7, so the
  // payload is 3 characters from position 4 and the signature starts at 8.
  const size_t a = token.find('.'), b = token.rfind('.');
  const std::string header = token.substr(0, a), payload = token.substr(a + 1, b - a - 1),
                    signature = token.substr(b + 1);
  TkztHTTP_JWT_HMAC hmac;
  const std::string secret = "a-secret-of-32-bytes-for-hs-256!";
  for (auto _ : state)
    benchmark::DoNotOptimize(hmac.ValidateHMAC256(header, payload, signature, secret));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HS256_SignatureOnly);

// DenseRange steps by one from the first value to the last, so the algorithm values must be
// consecutive.
BENCHMARK(BM_Sign)->DenseRange(jwtHS256, jwtES512);
BENCHMARK(BM_VerifySignature)->Arg(jwtHS256)->Arg(jwtRS256)->Arg(jwtES256);
BENCHMARK(BM_Verify)->DenseRange(jwtHS256, jwtES512);

// Operations per second of AWork over about ASeconds.
template <class F>
double Rate(F AWork, double ASeconds = 0.5) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  long n = 0;
  double elapsed = 0;
  do {
    // Work runs in batches of 64 so that reading the clock adds little to each call. At least one
    // batch is run, and the last may overshoot the limit.
    for (int i = 0; i < 64; ++i) AWork();
    n += 64;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < ASeconds);
  // Divides by the time really spent, not by ASeconds. If a batch takes 0.2 s and the limit is 0.5
  // s, three batches run and the result is 192 / 0.6 = 320 per second.
  return n / elapsed;
}

// HS256: our whole token check against one raw HMAC of the same input.
void BM_HS256_verify_vs_raw_HMAC(benchmark::State& state) {
  const std::string token = Client(jwtHS256).Sign();
  auto& validator = Validator(jwtHS256);
  // Everything before the last dot, "header.payload", is what a JWT signature covers, so the raw
  // HMAC hashes the same bytes as the validator.
  const std::string input = token.substr(0, token.rfind('.'));
  const std::string secret = "a-secret-of-32-bytes-for-hs-256!";
  for (auto _ : state) {
    const double ours =
        Rate([&] { benchmark::DoNotOptimize(validator.IsJWTTokenValid(nullptr, token)); });
    const double raw = Rate([&] {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), md, &n);
      benchmark::DoNotOptimize(md);
    });
    state.counters["ours_per_s"] = ours;
    state.counters["raw_hmac_per_s"] = raw;
    state.counters["ratio"] = ours / raw;
  }
}
// One iteration is enough, because Rate does its own timing. More would repeat both measurements
// and overwrite the counters.
BENCHMARK(BM_HS256_verify_vs_raw_HMAC)->Iterations(1)->Unit(benchmark::kMillisecond);

// `openssl speed` verifications per second, run once for all four.
const std::map<std::string, double>& OpenSSLSpeed() {
  // The static initializer runs the command once, on first use, and every later call gets the
  // stored map. The wait falls in the setup of the first comparison, outside its timed loop.
  static std::map<std::string, double> rates = [] {
    std::map<std::string, double> out;
    // -elapsed makes openssl count wall-clock time, as the steady clock in Rate does. Its progress
    // messages on stderr are discarded.
    FILE* p = popen(
        "openssl speed -seconds 1 -elapsed rsa2048 ecdsap256 ecdsap384 ecdsap521 2>/dev/null", "r");
    // The empty map is kept for the rest of the run, so each comparison then skips itself.
    if (!p) return out;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      // "rsa 2048 bits 0.000329s 0.000019s 3040.0 52711.0"
      // " 256 bits ecdsa (nistp256)   0.0000s   0.0001s  40855.0  16132.0"
      std::string name;
      if (line.rfind("rsa 2048 bits", 0) == 0) name = "RS256";
      if (line.find("(nistp256)") != std::string::npos) name = "ES256";
      if (line.find("(nistp384)") != std::string::npos) name = "ES384";
      if (line.find("(nistp521)") != std::string::npos) name = "ES512";
      // Headings and other lines match none of the four patterns and are passed over.
      if (name.empty()) continue;
      // Takes the last column, verifications per second in the layout quoted above, whatever the
      // spacing. Trailing blanks are stepped over first, so the RSA sample line yields 52711.0.
      const size_t last = line.find_last_not_of(' ');
      const size_t space = line.find_last_of(' ', last);
      out[name] = std::stod(line.substr(space + 1, last - space));
    }
    return out;
  }();
  return rates;
}

void BM_verify_vs_openssl_speed(benchmark::State& state) {
  const auto alg = static_cast<TkztHTTP_JWT_Algorithm>(state.range(0));
  const std::string name = kztGetJWTAlgorithmName(alg);
  const std::string token = Client(alg).Sign();
  auto& validator = Validator(alg);
  const auto& speed = OpenSSLSpeed();
  // The look-up works only if the algorithm's name is spelled like the keys set in OpenSSLSpeed.
  // HS256 has no entry there, hence its separate comparison with a raw HMAC.
  auto it = speed.find(name);
  if (it == speed.end()) {
    state.SkipWithError("no openssl speed figure");
    return;
  }
  for (auto _ : state) {
    // One second, the same span the openssl command is given for each measurement.
    const double ours =
        Rate([&] { benchmark::DoNotOptimize(validator.IsJWTTokenValid(nullptr, token)); }, 1.0);
    state.counters["ours_per_s"] = ours;
    state.counters["openssl_speed_per_s"] = it->second;
    state.counters["ratio"] = ours / it->second;
  }
  state.SetLabel(name);
}
BENCHMARK(BM_verify_vs_openssl_speed)
    ->Arg(jwtRS256)
    ->Arg(jwtES256)
    ->Arg(jwtES384)
    ->Arg(jwtES512)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
