// The bearer-token check every request to a server with the authorization
// server attached pays, with many tokens listed, beside a baseline measured
// in the same run: one look-up of a 64-character key in a bare hash map of
// as many entries. The *_vs_* benchmark reports ratio = our checks per
// second / the baseline's look-ups per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "authorization/kztHTTP_OAuth2_Server.h"
#include "core/kztBase_Helpers.h"

namespace {

using namespace kzt;

constexpr int kTokens = 10000;

std::vector<std::string>& Tokens() {
  static std::vector<std::string> tokens = [] {
    std::vector<std::string> t;
    for (int i = 0; i < kTokens; ++i) t.push_back(LowerCase(kztNewGuid() + kztNewGuid()));
    return t;
  }();
  return tokens;
}

TkztHTTPComponentServer_OAuth2& Server() {
  static TkztHTTPComponentServer_OAuth2 server;
  static bool filled = [] {
    std::string id, secret;
    server.RegisterApp("bench", "https://bench/cb", id, secret);
    for (const std::string& t : Tokens()) server.AddToken("bench", t, Now() + 1, "");
    return true;
  }();
  (void)filled;
  return server;
}

template <class F>
double OpsPerSecond(F AWork) {
  using Clock = std::chrono::steady_clock;
  size_t done = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < 0.3) {
    for (int i = 0; i < 1000; ++i) AWork(done++);
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return double(done) / elapsed;
}

void BM_TokenCheck(benchmark::State& state) {
  TkztHTTPComponentServer_OAuth2& server = Server();
  size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(server.IsOAuth2TokenValid(nullptr, Tokens()[i++ % kTokens]));
  state.SetItemsProcessed(state.iterations());
}

void BM_TokenCheck_vs_hash_map(benchmark::State& state) {
  TkztHTTPComponentServer_OAuth2& server = Server();
  std::unordered_map<std::string, int> map;
  for (const std::string& t : Tokens()) map.emplace(t, 1);
  for (auto _ : state) {
    const double ours = OpsPerSecond([&](size_t i) {
      benchmark::DoNotOptimize(server.IsOAuth2TokenValid(nullptr, Tokens()[i % kTokens]));
    });
    const double base =
        OpsPerSecond([&](size_t i) { benchmark::DoNotOptimize(map.find(Tokens()[i % kTokens])); });
    state.counters["ours_per_s"] = ours;
    state.counters["baseline_per_s"] = base;
    state.counters["ratio"] = ours / base;
  }
}

}  // namespace

BENCHMARK(BM_TokenCheck);
BENCHMARK(BM_TokenCheck_vs_hash_map)->Iterations(1)->Unit(benchmark::kMillisecond);
