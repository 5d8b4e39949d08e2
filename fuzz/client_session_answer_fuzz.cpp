// The client's reading of a session answer: at least three lines give the
// id, extensions and subprotocols; a true result always has an id, and no
// field ever holds a line break.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/kztWebSocket_Client.h"

namespace {

class TSessionReader : public kzt::TkztWSClient {
 public:
  using TkztWSClient::ReadSessionResponse;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  static TSessionReader* reader = new TSessionReader;  // one component for the whole run
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  auto& session = reader->GetAuthentication().GetSession();
  session.ID.clear();
  const bool ok = reader->ReadSessionResponse(text);
  if (ok && session.ID.empty()) __builtin_trap();
  for (const std::string* field : {&session.ID, &session.Extensions, &session.Protocols})
    if (field->find_first_of("\r\n") != std::string::npos) __builtin_trap();
  return 0;
}
