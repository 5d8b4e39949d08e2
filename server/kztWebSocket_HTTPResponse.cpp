#include "server/kztWebSocket_HTTPResponse.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/kztHTTP_Helpers.h"
#include "platform/Classes.h"
#include "platform/Masks.h"
#include "platform/Resources.h"
#include "server/kztWebSocket_Protocol_Base_Server.h"

namespace kzt {

namespace {

using TFileClass = TkztWSHTTPResponse::TFileClass;

struct TRegistry {
  std::mutex Lock;  // guards Classes and Names
  std::vector<TFileClass> Classes;
  std::vector<std::string> Names;  // each class's file name, asked once

  explicit TRegistry(std::vector<TFileClass> AClasses) : Classes(std::move(AClasses)) {
    for (const TFileClass& c : Classes) Names.push_back(c.FileName());
  }
};

// Made on first use with the library's own classes, so they come first
// whatever else registers.
TRegistry& Registry() {
  static TRegistry registry(kztBuiltInFileClasses());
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
  std::string name = AFileName();
  std::lock_guard<std::mutex> lock(r.Lock);
  r.Classes.push_back({AFileName, ACreate});
  r.Names.push_back(std::move(name));
}

std::string TkztWSHTTPResponse::GetResponseMessage(const std::string& AFileName) {
  // Asked for every page and script request, most of them for files of the
  // document root: a name no class answers to costs no allocation.
  TRegistry& r = Registry();
  std::string result;
  std::string_view names = AFileName;
  while (true) {
    size_t comma = names.find(',');
    std::string_view name = names.substr(0, comma);
    TCreateFunc create = nullptr;
    {
      std::lock_guard<std::mutex> lock(r.Lock);
      for (size_t i = 0; i < r.Names.size(); ++i)
        if (SameAscii(r.Names[i], name)) {
          create = r.Classes[i].Create;
          break;
        }
    }
    // The content is made without the lock.
    if (create) {
      result += create()->GetContent();
      result += "\r\n";
    }
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return result;
}

namespace {

// Whether ANeedle (lower-case ASCII) occurs in AText, ASCII letters in any case.
bool ContainsAsciiNoCase(std::string_view AText, std::string_view ANeedle) {
  if (ANeedle.size() > AText.size()) return false;
  for (size_t at = 0; at + ANeedle.size() <= AText.size(); ++at) {
    size_t i = 0;
    while (i < ANeedle.size()) {
      char c = AText[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != ANeedle[i]) break;
      ++i;
    }
    if (i == ANeedle.size()) return true;
  }
  return false;
}

}  // namespace

TkztBuiltInFileRequest kztMatchBuiltInFile(const std::string& AGETLine, bool AFlash, bool ASSE) {
  TkztBuiltInFileRequest r;
  if (AGETLine.empty()) return r;
  // Each mask is "GET " followed somewhere by its literal part. In an ASCII
  // line that is the whole match: the part starts with none of the letters
  // of "GET ", so it never overlaps that prefix, and folding ASCII letters is
  // all the mask's case folding does. Other lines go through the matcher:
  // their letters may fold to ASCII ones.
  const bool ascii = std::all_of(AGETLine.begin(), AGETLine.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  auto matches = [&](std::string_view APart, std::string_view AMask) {
    if (!ascii) return MatchesMask(AGETLine, AMask);
    return AGETLine.size() >= 4 &&
           ContainsAsciiNoCase(std::string_view(AGETLine).substr(0, 4), "get ") &&
           ContainsAsciiNoCase(std::string_view(AGETLine).substr(4), APart);
  };
  if (matches(".js ", "GET *.js *")) {
    r.Kind = bfScript;
    r.FileNames = kztGetRequestResource(AGETLine);
    if (r.FileNames == "kztWebSockets.js") {
      // The fallback scripts go first, so the wrapper finds what they define.
      if (AFlash) r.FileNames = "kztWebSocketsFlash.js," + r.FileNames;
      if (ASSE) r.FileNames = "kztWebSocketsEventSource.js," + r.FileNames;
    }
    r.ContentType = "text/javascript; charset=utf-8";
  } else if (matches(".html ", "GET *.html *")) {
    r.Kind = bfPage;
    r.FileNames = kztGetRequestResource(AGETLine);
    r.ContentType = "text/html";
  } else if (matches(".css ", "GET *.css *")) {
    r.Kind = bfStyle;
    r.FileNames = kztGetRequestResource(AGETLine);
    r.ContentType = "text/css";
  } else if (matches("websocketmain.swf ", "GET *WebSocketMain.swf *")) {
    r.Kind = bfFlashMovie;
    r.ContentType = "application/x-shockwave-flash";
  } else if (matches("favicon", "GET *favicon*")) {
    r.Kind = bfFavicon;
  }
  return r;
}

std::string kztReplaceBuiltInPlaceholders(const std::string& AContent, const std::string& AHost,
                                          const std::string& APort, const std::string& ASSL) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  static const std::string_view kNames[] = {"{%host%}", "{%port%}", "{%ssl%}"};
  const std::string* values[] = {&AHost, &APort, &ASSL};
  std::string result;
  result.reserve(AContent.size());
  size_t i = 0;
  while (i < AContent.size()) {
    bool replaced = false;
    if (AContent[i] == '{') {
      for (size_t k = 0; k < 3 && !replaced; ++k) {
        std::string_view name = kNames[k];
        if (AContent.size() - i < name.size()) continue;
        bool match = true;
        for (size_t j = 0; match && j < name.size(); ++j) match = lower(AContent[i + j]) == name[j];
        if (!match) continue;
        result += *values[k];
        i += name.size();
        replaced = true;
      }
    }
    if (!replaced) result += AContent[i++];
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
