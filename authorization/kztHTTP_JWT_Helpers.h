// Base64 and base64url conversions of the compact token form.
#pragma once

#include <string>
#include <string_view>

#include "platform/SysUtils.h"

namespace kzt {

// Standard Base64 with "=" padding, in lines of 76 characters separated by CR LF.
std::string kztEncodeBase64Bytes(const TBytes& ABytes);
// Line breaks removed, trailing "=" removed, "+" to "-" and "/" to "_".
std::string kztBase64ToBase64URL(std::string_view AText);
// "=" appended up to a multiple of 4, "-" to "+" and "_" to "/".
std::string kztBase64URLToBase64(std::string_view AText);
// Lenient Base64 decoding (characters outside the alphabet are skipped).
TBytes kztDecodeBase64Bytes(std::string_view AText);

// Strict base64url decoding of one token segment: only the URL alphabet, no
// padding, no length that leaves a lone character and no stray bits in the
// last character, so that every byte string has exactly one text. False when
// the text breaks any of these rules (AOut is then unspecified).
bool kztDecodeBase64URLStrict(std::string_view AText, std::string& AOut);
// Base64url without padding of the bytes (the segment form).
std::string kztEncodeBase64URL(std::string_view ABytes);

}  // namespace kzt
