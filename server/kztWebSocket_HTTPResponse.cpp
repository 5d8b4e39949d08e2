#include "server/kztWebSocket_HTTPResponse.h"

#include <mutex>
#include <span>
#include <vector>

#include "platform/Classes.h"
#include "platform/Resources.h"
#include "server/kztWebSocket_Protocol_Base_Server.h"

namespace kzt {

namespace {

using TFileClass = TkztWSHTTPResponse::TFileClass;

struct TRegistry {
  std::mutex Lock;  // guards Classes
  std::vector<TFileClass> Classes;
};

// Made on first use with the library's own classes, so they come first
// whatever else registers.
TRegistry& Registry() {
  static TRegistry registry{{}, kztBuiltInFileClasses()};
  return registry;
}

bool SameAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char a = A[i], b = B[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

void TkztWSHTTPResponse::RegisterFileName(TFileNameFunc AFileName, TCreateFunc ACreate) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  r.Classes.push_back({AFileName, ACreate});
}

std::string TkztWSHTTPResponse::GetResponseMessage(const std::string& AFileName) {
  std::vector<TFileClass> classes;
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.Lock);
    classes = r.Classes;
  }
  std::string result;
  std::string_view names = AFileName;
  while (true) {
    size_t comma = names.find(',');
    std::string_view name = names.substr(0, comma);
    for (const TFileClass& c : classes) {
      if (!SameAscii(c.FileName(), name)) continue;
      result += c.Create()->GetContent();
      result += "\r\n";
      break;
    }
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return result;
}

std::string kztGetResourceText(const std::string& AResourceName) {
  if (AResourceName.empty()) return {};
  std::span<const uint8_t> data;
  if (!FindRCDataResource(AResourceName, data))
    throw EResNotFound("Resource " + AResourceName + " not found");
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

bool kztGetResourceStream(const std::string& AResourceName, TStream& AStream) {
  if (AResourceName.empty()) return false;
  std::span<const uint8_t> data;
  if (!FindRCDataResource(AResourceName, data)) return false;
  AStream.SetSize(static_cast<int64_t>(data.size()));
  AStream.SetPosition(0);
  AStream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  AStream.SetPosition(0);
  return true;
}

}  // namespace kzt
