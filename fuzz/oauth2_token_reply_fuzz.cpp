// The OAuth 2.0 client's reading of a token reply and of an error reply, and
// its encoding of values for a form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "authorization/kztHTTP_OAuth2_Client.h"

namespace {
class TProbe : public kzt::TkztHTTPComponentClient_OAuth2 {
 public:
  using TkztHTTPComponentClient_OAuth2::ReadAccessTokenError;
  using TkztHTTPComponentClient_OAuth2::ReadAccessTokenResponse;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace kzt;
  if (ASize > 65536) return 0;
  const std::string body(reinterpret_cast<const char*>(AData), ASize);
  (void)kztParseOAuth2TokenReply(body);
  (void)kztOAuth2EncodeValue(body);
  TProbe probe;
  int32_t status = 200;
  std::string text;
  probe.ReadAccessTokenError(body);
  // A reply that asks for a refresh arms a timer; stop it at once.
  probe.ReadAccessTokenResponse(body, status, text);
  probe.Stop();
  return 0;
}
