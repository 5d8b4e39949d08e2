#include "core/kztWebSocket_Classes_Options.h"

namespace kzt {

void TkztWSAuthentication_Token::Assign(const TkztWSAuthentication_Token& ASource) {
  AuthName = ASource.AuthName;
  AuthToken = ASource.AuthToken;
  Enabled = ASource.Enabled;
}

}  // namespace kzt
