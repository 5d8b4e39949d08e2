// The OAuth 2.0 server components' reading of a request: the head's lines
// and a form body split at the first empty line of the input, given to the
// authorization server's endpoints and to the provider sign-in's login,
// callback and cookie checks over a memory connection; and the query and
// form parser on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "authorization/kztHTTP_OAuth2_Server.h"
#include "core/kztHTTP_Helpers.h"
#include "tests/support/kztWSMemoryConnection.h"

namespace {

struct TComponents {
  TComponents() {
    std::string id, secret;
    Server.RegisterApp("app", "https://app.example/cb", id, secret);
    Server.GetApps().AddApp("fixed", "https://fixed.example/cb", "client", "secret", 60, true);
    Server.OnOAuth2Authentication = [](kzt::TkztWSConnection*, kzt::TkztHTTPOAuth2Request*,
                                       const std::string& user, const std::string&,
                                       bool& ok) { ok = user == "alice"; };
    // Providers whose token address is not https: no request leaves.
    Provider.RegisterProvider("p", "c", "s", "https://p/auth", "http://127.0.0.1:1/token", "read",
                              "/login/p", "https://me/cb/p");
    Provider.OnOAuth2IsPrivateEndpoint = [](auto*, const std::string&, bool& p) { p = true; };
    Server.GetOAuth2Options().MaxPendingRequests = 64;
    Provider.GetOAuth2Options().MaxPendingSignIns = 64;
  }
  kzt::TkztHTTPComponentServer_OAuth2 Server;
  kzt::TkztHTTPComponentServer_OAuth2_Provider Provider;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace kzt;
  if (ASize > 16384) return 0;
  static TComponents components;
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  (void)kztParseOAuth2Params(text);
  (void)kztOAuth2HTMLEscape(text);
  std::vector<std::string> lines = kztSplitHeaderLines(text);
  // The body after the head, as the server hands it over.
  const size_t end = text.find("\r\n\r\n");
  if (end != std::string::npos) {
    lines.emplace_back();
    lines.push_back(text.substr(end + 4));
  }
  TkztWSMemoryConnection connection;
  try {
    components.Server.DoProcessHTTP(&connection, lines);
    components.Server.IsOAuth2TokenValid(&connection, lines);
    components.Provider.DoProcessHTTP(&connection, lines);
    components.Provider.IsOAuth2TokenValid(&connection, lines);
  } catch (const std::exception&) {
    // Header texts the writers refuse (CR or LF in a location) are raised.
  }
  return 0;
}
