/*
 * Stores the two event handlers of a token provider and delivers its outcomes to them. The getters
 * and setters touch the handlers under FEventsLock, and the Do methods work from a copy taken
 * through the getters, so installing a handler on one thread does not disturb a report running on
 * another.
 */
#include "core/kztHTTP_Classes.h"

#include <utility>

namespace kzt {

TkztOnAuthToken TkztHTTPComponentClientAuthToken_Base::GetOnAuthToken() const {
  std::lock_guard<std::mutex> lock(FEventsLock);
  return FOnAuthToken;
}

void TkztHTTPComponentClientAuthToken_Base::SetOnAuthToken(TkztOnAuthToken AValue) {
  std::lock_guard<std::mutex> lock(FEventsLock);
  FOnAuthToken = std::move(AValue);
}

TkztOnAuthTokenError TkztHTTPComponentClientAuthToken_Base::GetOnAuthTokenError() const {
  std::lock_guard<std::mutex> lock(FEventsLock);
  return FOnAuthTokenError;
}

void TkztHTTPComponentClientAuthToken_Base::SetOnAuthTokenError(TkztOnAuthTokenError AValue) {
  std::lock_guard<std::mutex> lock(FEventsLock);
  FOnAuthTokenError = std::move(AValue);
}

void TkztHTTPComponentClientAuthToken_Base::DoAuthToken(const std::string& TokenType,
                                                        const std::string& Token,
                                                        const std::string& Data) {
  // The copy keeps the callable alive if the handler replaces itself through SetOnAuthToken; that
  // call can take the non-recursive mutex because the getter has already released it.
  TkztOnAuthToken handler = GetOnAuthToken();
  if (handler) handler(this, TokenType, Token, Data);
}

void TkztHTTPComponentClientAuthToken_Base::DoAuthTokenError(const std::string& Error,
                                                             const std::string& ErrorDescription,
                                                             const std::string& Data) {
  TkztOnAuthTokenError handler = GetOnAuthTokenError();
  if (handler) handler(this, Error, ErrorDescription, Data);
}

}  // namespace kzt
