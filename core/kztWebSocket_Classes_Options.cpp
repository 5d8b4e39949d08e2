#include "core/kztWebSocket_Classes_Options.h"

namespace kzt {

void TkztWSAuthentication_Token::Assign(const TkztWSAuthentication_Token& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

}  // namespace kzt
