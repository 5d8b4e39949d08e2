// The records that cross a load-balancer link: a framed text message and a
// framed binary message (a broadcast, or a write to one connection), and
// three JSON records describing a client connection, a server binding and a
// server. Codecs only: they read and write texts and streams, no I/O.
//
// Text message: three decimal digits n, then n characters of JSON
//   {"guid":..,"channel":..,"protocol":..,"include":..,"exclude":..}
// then the payload text unchanged.
// Binary message: ten decimal digits n, then the n bytes of the connection's
// identifier, then the payload. Only the identifier travels: a binary
// broadcast carries no channel and no include or exclude list (the format
// has no room for them), so every server delivers it to all its connections.
//
// Every string written into the JSON is escaped, so no value can break or
// add to a record.
#pragma once

#include <cstdint>
#include <string>

#include "core/kztSocket_Classes.h"
#include "core/kztWebSocket_Classes.h"
#include "platform/Classes.h"

namespace kzt {

// Sent by a server once it has announced itself over the link.
constexpr const char* kztLBServerReady = "kzt@lb@server@ready";
// The path (after "/") a client asks the balancer for a binding with.
constexpr const char* kztLBClientGetBinding = "kzt@lb@client@get@binding";

class TkztWSLoadBalancerMessage : public TkztComponent_Base {
 public:
  void Clear();
  // Raises when the JSON part would exceed 999 characters.
  std::string Write();
  // Raises EConvertError when the first three characters are no number, and
  // an Exception when the length does not fit the text or the JSON part does
  // not end with "}". Members missing from the JSON leave their field empty.
  void Read(const std::string& AText);

  std::string Channel;
  std::string Exclude;
  std::string Guid;
  std::string Include;
  std::string Protocol;
  std::string Text;
};

class TkztWSLoadBalancerBinary : public TkztComponent_Base {
 public:
  void Clear();
  // Puts the header in front of the stream's bytes; position 0 afterwards.
  void Write(TStream& AStream);
  // With a length above 0, Guid is read and the stream keeps only the bytes
  // after it (position 0); a length that runs past the stream raises. When
  // the ten digits are 0 or no number (a broadcast), Guid stays empty and
  // the stream is rewritten to hold the data after the ten bytes alone, at
  // position 0. A stream of fewer than ten bytes raises.
  void Read(TStream& AStream);

  std::string Channel;
  std::string Exclude;
  std::string Guid;
  std::string Include;
  std::string Protocol;
  int32_t Size = 0;
  TwsStreaming Streaming = stmNone;
};

class TkztWSLoadBalancerClientConnection : public TkztComponent_Base {
 public:
  void Clear();
  void Assign(const TkztWSLoadBalancerClientConnection& ASource);
  std::string Write();
  // A value of the wrong kind raises EConvertError; missing members leave
  // their field as Clear left it.
  void Read(const std::string& AText);

  bool Active = false;
  std::string Channel;
  std::string IP;
  std::string Guid;
  std::string Protocol;
};

class TkztWSLoadBalancerServerBinding : public TkztComponent_Base {
 public:
  void Clear();
  void Assign(const TkztWSLoadBalancerServerBinding& ASource);
  std::string Write();
  void Read(const std::string& AText);

  std::string Host;
  int32_t Port = 0;
  bool SSL = false;
};

class TkztWSLoadBalancerServerData : public TkztComponent_Base {
 public:
  void Clear();
  void Assign(const TkztWSLoadBalancerServerData& ASource);
  std::string Write();
  void Read(const std::string& AText);

  std::string Guid;
};

// A JSON string literal (quotes included) for AValue: quotes, backslashes
// and control characters escaped, and a leading "{" or "[" too, so a value
// never reads as a nested document.
std::string kztLBJSONString(const std::string& AValue);
// The value of a string literal as the JSON reader keeps it (escapes still
// in): escapes decoded, \u as UTF-8.
std::string kztLBJSONUnescape(const std::string& AValue);

}  // namespace kzt
