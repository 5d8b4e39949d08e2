#include "kztWebSocket_Classes_Options.h"

namespace kzt {

TkztWSQueueOptions::TkztWSQueueOptions()
    : FText(std::make_unique<TkztWSQueue>()),
      FBinary(std::make_unique<TkztWSQueue>()),
      FPing(std::make_unique<TkztWSQueue>()) {}

void TkztWSQueueOptions::Assign(const TkztWSQueueOptions& ASource) {
  FText->Assign(*ASource.FText);
  FBinary->Assign(*ASource.FBinary);
  FPing->Assign(*ASource.FPing);
}

void TkztWSAuthentication_Token::Assign(const TkztWSAuthentication_Token& ASource) {
  AuthName = ASource.AuthName;
  AuthToken = ASource.AuthToken;
  Enabled = ASource.Enabled;
}

}  // namespace kzt
