// The signing algorithms of a token and their names in the "alg" header.
#pragma once

#include <string>
#include <string_view>

namespace kzt {

enum TkztHTTP_JWT_Algorithm {
  jwtNone,
  jwtHS256,
  jwtHS384,
  jwtHS512,
  jwtRS256,
  jwtRS384,
  jwtRS512,
  jwtES256,
  jwtES384,
  jwtES512
};

// "HS256" ... "ES512"; empty for jwtNone.
std::string kztGetJWTAlgorithmName(TkztHTTP_JWT_Algorithm AAlgorithm);
// Exact, case-sensitive; any other text (lower case, blanks, "none") is jwtNone.
TkztHTTP_JWT_Algorithm kztGetJWTAlgorithmFromName(std::string_view AName);

}  // namespace kzt
