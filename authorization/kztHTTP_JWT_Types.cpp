/*
 * Maps signing algorithms to their header names and back through one table.
 */
#include "authorization/kztHTTP_JWT_Types.h"

namespace kzt {

namespace {

// Indexed by the enum's value, so both must keep the same order.
constexpr std::string_view kNames[] = {"",      "HS256", "HS384", "HS512", "RS256",
                                       "RS384", "RS512", "ES256", "ES384", "ES512"};

}  // namespace

std::string kztGetJWTAlgorithmName(TkztHTTP_JWT_Algorithm AAlgorithm) {
  const auto index = static_cast<size_t>(AAlgorithm);
  if (index >= std::size(kNames)) return {};
  return std::string(kNames[index]);
}

TkztHTTP_JWT_Algorithm kztGetJWTAlgorithmFromName(std::string_view AName) {
  // Starts at 1, so empty text never matches the jwtNone entry.
  for (size_t i = 1; i < std::size(kNames); ++i)
    if (kNames[i] == AName) return static_cast<TkztHTTP_JWT_Algorithm>(i);
  return jwtNone;
}

}  // namespace kzt
