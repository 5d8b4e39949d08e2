// Drives the HTTP request-head parser with arbitrary bytes: whole, then fed in
// two pieces (the result must not depend on where the input was split), then
// the body step and the answer writer over what was parsed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/IdHTTPRequestInfo.h"
#include "platform/net/IdHTTPResponseInfo.h"

using namespace kzt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  std::string_view data(reinterpret_cast<const char*>(AData), ASize);
  TIdHTTPRequestLimits limits;
  limits.MaxHeaderBlockSize = 4096;
  limits.MaxRequestLineLength = 1024;
  limits.MaxHeaderCount = 20;
  limits.MaxBodySize = 4096;

  TIdHTTPRequestInfo whole;
  TIdHTTPRequestParser parser(limits);
  TIdHTTPParseResult r = parser.Parse(data, whole);
  if (r.Status == hpsComplete && r.Consumed > ASize) abort();

  TIdHTTPRequestInfo split;
  TIdHTTPRequestParser parser2(limits);
  size_t cut = ASize / 2;
  TIdHTTPParseResult r1 = parser2.Parse(data.substr(0, cut), split);
  if (r1.Status == hpsNeedMore) {
    TIdHTTPParseResult r2 = parser2.Parse(data, split);
    if (r2.Status != r.Status || r2.Consumed != r.Consumed || r2.ErrorCode != r.ErrorCode) abort();
  }

  if (r.Status == hpsComplete) {
    if (whole.ContentLength > limits.MaxBodySize) abort();
    std::string_view rest = data.substr(r.Consumed);
    if (whole.ContentLength > 0 && static_cast<size_t>(whole.ContentLength) <= rest.size())
      whole.SetPostBody(std::string(rest.substr(0, whole.ContentLength)), limits);
    TIdHTTPResponseInfo resp;
    resp.ContentText = whole.Document;
    resp.Location = whole.QueryParams;
    for (const auto& h : whole.RawHeaders) resp.CustomHeaders.AddValue(h.Name, h.Value);
    for (const auto& c : whole.Cookies) resp.Cookies.Add(c.CookieName, c.Value);
    std::string out;
    resp.Sink = [&](std::string_view b) { out.append(b); };
    resp.WriteHeader();
    resp.WriteContent();
    // The head must end at the first empty line: nothing from a value may
    // have started one early.
    size_t headEnd = out.find("\r\n\r\n");
    if (headEnd == std::string::npos) abort();
    std::string_view head = std::string_view(out).substr(0, headEnd);
    for (size_t i = 0; i < head.size(); ++i)
      if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r'))
        abort();
      else if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n'))
        abort();
  }
  return 0;
}
