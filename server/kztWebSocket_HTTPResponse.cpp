#include "server/kztWebSocket_HTTPResponse.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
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

// Asked on every page and script request by every connection's thread, and
// written only when a program registers a class (as a rule before its
// server starts): readers walk an append-only list of nodes that never
// change once linked, so no lock is shared by the requests.
struct TRegistryNode {
  TFileClass Class;
  std::string Name;  // the class's file name, asked once
  std::atomic<const TRegistryNode*> Next{nullptr};
};

struct TRegistry {
  std::atomic<const TRegistryNode*> Head{nullptr};
  std::mutex Lock;                                    // guards Nodes and Tail (writers only)
  std::vector<std::unique_ptr<TRegistryNode>> Nodes;  // owns what Head links
  TRegistryNode* Tail = nullptr;

  explicit TRegistry(const std::vector<TFileClass>& AClasses) {
    for (const TFileClass& c : AClasses) Append(c, c.FileName());
  }
  void Append(const TFileClass& AClass, std::string AName) {
    std::lock_guard<std::mutex> lock(Lock);
    auto node = std::make_unique<TRegistryNode>();
    node->Class = AClass;
    node->Name = std::move(AName);
    const TRegistryNode* linked = node.get();
    TRegistryNode* tail = node.get();
    Nodes.push_back(std::move(node));
    // Published whole: a reader that sees the link sees the node's fields.
    if (Tail)
      Tail->Next.store(linked, std::memory_order_release);
    else
      Head.store(linked, std::memory_order_release);
    Tail = tail;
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
  Registry().Append({AFileName, ACreate}, AFileName());
}

std::string TkztWSHTTPResponse::GetResponseMessage(const std::string& AFileName) {
  // Asked for every page and script request, most of them for files of the
  // document root: a name no class answers to costs no allocation and no
  // lock.
  const TRegistry& r = Registry();
  std::string result;
  std::string_view names = AFileName;
  while (true) {
    size_t comma = names.find(',');
    std::string_view name = names.substr(0, comma);
    TCreateFunc create = nullptr;
    for (const TRegistryNode* node = r.Head.load(std::memory_order_acquire); node;
         node = node->Next.load(std::memory_order_acquire))
      if (SameAscii(node->Name, name)) {
        create = node->Class.Create;
        break;
      }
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
  if (ANeedle.empty()) return true;
  if (ANeedle.size() > AText.size()) return false;
  const char first = ANeedle[0];
  const bool letter = first >= 'a' && first <= 'z';
  const size_t last = AText.size() - ANeedle.size();
  for (size_t at = 0; at <= last; ++at) {
    if (!letter) {
      // Most needles start with '.': jump from one to the next.
      const void* hit = std::memchr(AText.data() + at, first, last - at + 1);
      if (!hit) return false;
      at = static_cast<size_t>(static_cast<const char*>(hit) - AText.data());
    }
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
  const bool get = ascii && AGETLine.size() >= 4 &&
                   ContainsAsciiNoCase(std::string_view(AGETLine).substr(0, 4), "get ");
  auto matches = [&](std::string_view APart, std::string_view AMask) {
    if (!ascii) return MatchesMask(AGETLine, AMask);
    return get && ContainsAsciiNoCase(std::string_view(AGETLine).substr(4), APart);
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
