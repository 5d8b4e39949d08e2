// Decoding an upload body of 8 MiB (a field and a binary file) into a
// folder, against the baseline of reading the same body in the same blocks
// and writing it to one file (what any decoder must at least do). The
// counter "vs_copy" is the decoder's time over the baseline's, measured in
// the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "platform/Classes.h"
#include "server/kztHTTP_MultipartFormData.h"

namespace {

const std::string kBoundary = "----kztBenchBoundary0123456789";

std::string Body() {
  std::mt19937 rng(1);
  std::string data(8 << 20, '\0');
  for (char& c : data) c = static_cast<char>(rng() & 0xFF);
  return "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nbench\r\n--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"data.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         data + "\r\n--" + kBoundary + "--\r\n";
}

std::string Folder() {
  char templ[] = "/tmp/kzt-multipart-bench-XXXXXX";
  return ::mkdtemp(templ) ? std::string(templ) + "/" : std::string("/tmp/");
}

// The floor: the body read in 100,000-byte blocks and written to a file.
double CopySeconds(const std::string& ABody, const std::string& AFolder) {
  auto start = std::chrono::steady_clock::now();
  kzt::TStringStream stream(ABody);
  int fd = ::open((AFolder + "copy.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string block(100000, '\0');
  for (int64_t n; (n = stream.Read(block.data(), 100000)) > 0;)
    if (::write(fd, block.data(), static_cast<size_t>(n)) != n) break;
  ::close(fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MultipartDecode(benchmark::State& State) {
  const std::string body = Body();
  const std::string folder = Folder();
  double decode = 0, copy = 0;
  for (auto _ : State) {
    auto start = std::chrono::steady_clock::now();
    kzt::TStringStream stream(body);
    kzt::TkztHTTPMultipartFormDataDecoder decoder;
    decoder.ExtractFiles(stream, kBoundary, folder);
    decode += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    copy += CopySeconds(body, folder);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(body.size()));
  State.counters["vs_copy"] = copy > 0 ? decode / copy : 0;
  std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_MultipartDecode)->Unit(benchmark::kMillisecond);
