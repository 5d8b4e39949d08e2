// The built-in browser files the server answers to: the wrapper script, its
// two fallback scripts and the test page, each the text of a program resource.
#pragma once

#include <string>
#include <vector>

#include "server/kztWebSocket_HTTPResponse.h"

namespace kzt {

class TkztWSProtocol_JS_Base : public TkztWSHTTPResponse_Base {
 public:
  std::string GetContent() override { return kztGetResourceText("KZT_JS_KZTWEBSOCKETS"); }
  static std::string GetFileName() { return "kztWebSockets.js"; }
};

class TkztWSProtocol_JS_Flash : public TkztWSHTTPResponse_Base {
 public:
  std::string GetContent() override { return kztGetResourceText("KZT_JS_KZTWEBSOCKETSFLASH"); }
  static std::string GetFileName() { return "kztWebSocketsFlash.js"; }
};

class TkztWSProtocol_JS_EventSource : public TkztWSHTTPResponse_Base {
 public:
  std::string GetContent() override {
    return kztGetResourceText("KZT_JS_KZTWEBSOCKETSEVENTSOURCE");
  }
  static std::string GetFileName() { return "kztWebSocketsEventSource.js"; }
};

class TkztWSProtocol_HTML_Base : public TkztWSHTTPResponse_Base {
 public:
  std::string GetContent() override { return kztGetResourceText("KZT_HTML_KZTWEBSOCKETS"); }
  static std::string GetFileName() { return "kztWebSockets.html"; }
};

// The classes above, in the order the registry starts with.
std::vector<TkztWSHTTPResponse::TFileClass> kztBuiltInFileClasses();

}  // namespace kzt
