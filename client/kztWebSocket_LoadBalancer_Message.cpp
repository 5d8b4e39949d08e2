/*
 * Encodes and decodes the records of a load-balancer link: two framed messages, whose decimal
 * length prefix tells where the header ends and the payload starts, and three plain JSON records.
 * Strings pass through kztLBJSONString on the way out and kztLBJSONUnescape on the way in, so the
 * two must stay exact opposites. The JSON readers change only the fields whose members are
 * present, so a reused object needs Clear before Read or it keeps values from the previous record.
 */
#include "client/kztWebSocket_LoadBalancer_Message.h"

#include <memory>

#include "core/kztBase_Helpers.h"
#include "core/kztJSON.h"
#include "platform/SysUtils.h"

namespace kzt {

namespace {

constexpr int64_t kBinaryDigits = 10;
// The largest number that three decimal digits can hold.
constexpr size_t kMaxJSONLength = 999;

std::shared_ptr<TkztJSON> ParseJSON(const std::string& AText) {
  auto json = std::make_shared<TkztJSON>();
  json->Read(AText);
  return json;
}

// The member's value when it is present (missing members leave the field).
bool Member(TkztJSON& AJSON, const char* AName, std::string& AValue) {
  std::shared_ptr<IkztObjectJSON> node = AJSON.GetNode(AName);
  if (!node) return false;
  AValue = node->GetValue();
  return true;
}

// The JSON reader keeps escapes as written, so they are decoded here, once; decoding again would
// damage a value that contains real backslashes.
void ReadString(TkztJSON& AJSON, const char* AName, std::string& AField) {
  std::string value;
  if (Member(AJSON, AName, value)) AField = kztLBJSONUnescape(value);
}

// Accepts true and false in any letter case. Other values raise, an empty one or "1" included, and
// leave the field unchanged.
void ReadBool(TkztJSON& AJSON, const char* AName, bool& AField) {
  std::string value;
  if (!Member(AJSON, AName, value)) return;
  if (SameText(value, "true"))
    AField = true;
  else if (SameText(value, "false"))
    AField = false;
  else
    throw EConvertError("'" + value + "' is not a valid boolean value");
}

void ReadInt(TkztJSON& AJSON, const char* AName, int32_t& AField) {
  std::string value;
  if (Member(AJSON, AName, value)) AField = StrToInt(value);
}

// Packs six bits into each continuation byte and the rest into the lead byte: 0xE9 becomes C3 A9,
// and 0x20AC becomes E2 82 AC. The caller has already replaced surrogates, which have no valid
// UTF-8 form.
void AppendUTF8(std::string& AOut, uint32_t ACode) {
  if (ACode < 0x80) {
    AOut += static_cast<char>(ACode);
  } else if (ACode < 0x800) {
    AOut += static_cast<char>(0xC0 | (ACode >> 6));
    AOut += static_cast<char>(0x80 | (ACode & 0x3F));
  } else if (ACode < 0x10000) {
    AOut += static_cast<char>(0xE0 | (ACode >> 12));
    AOut += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (ACode & 0x3F));
  } else {
    AOut += static_cast<char>(0xF0 | (ACode >> 18));
    AOut += static_cast<char>(0x80 | ((ACode >> 12) & 0x3F));
    AOut += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (ACode & 0x3F));
  }
}

// Reads exactly four hex digits, highest first, so "00e9" gives 0xE9. After a false return ACode
// may hold a partial value and must not be used.
bool Hex4(const std::string& S, size_t AAt, uint32_t& ACode) {
  if (AAt + 4 > S.size()) return false;
  ACode = 0;
  for (size_t i = AAt; i < AAt + 4; ++i) {
    char c = S[i];
    ACode <<= 4;
    if (c >= '0' && c <= '9')
      ACode |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      ACode |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      ACode |= static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
  }
  return true;
}

}  // namespace

std::string kztLBJSONString(const std::string& AValue) {
  std::string out = "\"";
  for (size_t i = 0; i < AValue.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up compare as large values and are copied unchanged.
    // As negative chars they would pass the test for control characters below and be escaped.
    unsigned char c = static_cast<unsigned char>(AValue[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F || (i == 0 && (c == '{' || c == '[')))
          out += Format("\\u%.4x", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string kztLBJSONUnescape(const std::string& AValue) {
  std::string out;
  out.reserve(AValue.size());
  for (size_t i = 0; i < AValue.size(); ++i) {
    char c = AValue[i];
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= AValue.size()) {
      out += c;
      continue;
    }
    char e = AValue[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        uint32_t code;
        if (!Hex4(AValue, i + 1, code)) {
          out += "\\u";
          break;
        }
        // The index moves from the "u" to the last hex digit; the loop's own increment then steps
        // past it.
        i += 4;
        uint32_t low;
        // A surrogate pair makes one character.
        if (code >= 0xD800 && code < 0xDC00 && i + 6 < AValue.size() && AValue[i + 1] == '\\' &&
            AValue[i + 2] == 'u' && Hex4(AValue, i + 3, low) && low >= 0xDC00 && low < 0xE000) {
          // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The six skipped
          // characters are the second backslash, its "u" and four digits. If no low half follows,
          // that text is left for the next round.
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        // A lone surrogate is no character.
        if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
        AppendUTF8(out, code);
        break;
      }
      default:  // \" \\ \/ and anything else: the character itself
        out += e;
    }
  }
  return out;
}

// ---- Text message --------------------------------------------------------------

void TkztWSLoadBalancerMessage::Clear() {
  Channel.clear();
  Exclude.clear();
  Guid.clear();
  Include.clear();
  Protocol.clear();
  Text.clear();
}

std::string TkztWSLoadBalancerMessage::Write() {
  std::string json =
      "{\"guid\":" + kztLBJSONString(Guid) + ",\"channel\":" + kztLBJSONString(Channel) +
      ",\"protocol\":" + kztLBJSONString(Protocol) + ",\"include\":" + kztLBJSONString(Include) +
      ",\"exclude\":" + kztLBJSONString(Exclude) + "}";
  // Three digits frame the JSON part: a longer one cannot be read back.
  if (json.size() > kMaxJSONLength)
    throw Exception(Format("Load-balancer message header too long (%d characters).",
                           static_cast<int>(json.size())));
  // With all header fields empty the JSON is 64 bytes long, so Text "hi" goes out as "064", the
  // JSON and "hi". The length counts bytes, not characters, and the payload needs no escaping
  // because it is found by position.
  return Format("%.3d", static_cast<int>(json.size())) + json + Text;
}

void TkztWSLoadBalancerMessage::Read(const std::string& AText) {
  std::string digits = AText.substr(0, 3);
  // Checked before StrToInt, so a sign or a blank is refused as well as a text shorter than three
  // bytes. It also keeps the subtraction of 3 below from wrapping around.
  if (digits.size() != 3 || digits.find_first_not_of("0123456789") != std::string::npos)
    throw EConvertError("'" + digits + "' is not a valid integer value");
  size_t n = static_cast<size_t>(StrToInt(digits));
  if (n > AText.size() - 3)
    throw Exception(Format("Invalid load-balancer message length %d.", static_cast<int>(n)));
  std::string json = AText.substr(3, n);
  // A length of 000 ends here. The empty test must come first, since back() on an empty string is
  // undefined.
  if (json.empty() || json.back() != '}') throw Exception("Invalid load-balancer message header.");
  std::shared_ptr<TkztJSON> doc = ParseJSON(json);
  ReadString(*doc, "guid", Guid);
  ReadString(*doc, "channel", Channel);
  ReadString(*doc, "protocol", Protocol);
  ReadString(*doc, "include", Include);
  ReadString(*doc, "exclude", Exclude);
  // When the header fills the whole text, 3 + n equals its size and substr returns an empty
  // payload instead of throwing.
  Text = AText.substr(3 + n);
}

// ---- Binary message --------------------------------------------------------------

void TkztWSLoadBalancerBinary::Clear() {
  Channel.clear();
  Exclude.clear();
  Guid.clear();
  Include.clear();
  Protocol.clear();
  Size = 0;
  Streaming = stmNone;
}

void TkztWSLoadBalancerBinary::Write(TStream& AStream) {
  kztWriteStreamHeader(Guid, AStream);
}

void TkztWSLoadBalancerBinary::Read(TStream& AStream) {
  int64_t size = AStream.GetSize();
  if (size < kBinaryDigits) throw Exception("Invalid load-balancer binary message header.");
  char digits[kBinaryDigits];
  // The digits are examined from the start, wherever the caller left the position.
  AStream.SetPosition(0);
  AStream.ReadBuffer(digits, kBinaryDigits);
  // Ten digits reach 9999999999, which is beyond 32 bits. A single non-digit resets the length to
  // 0, and the stream is then treated as a broadcast.
  int64_t length = 0;
  for (char d : digits) {
    if (d < '0' || d > '9') {
      length = 0;
      break;
    }
    length = length * 10 + (d - '0');
  }
  if (length <= 0) {
    // A broadcast: its receivers get the data alone, never the header.
    kztKeepStreamTail(AStream, size - kBinaryDigits);
    AStream.SetPosition(0);
    return;
  }
  // For "0000000003abcXY" the size is 15 and the length 3, which fits the 5 bytes after the
  // digits: Guid becomes "abc" and "XY" remains.
  if (length > size - kBinaryDigits)
    throw Exception(Format("Invalid load-balancer binary message length %lld.",
                           static_cast<long long>(length)));
  // The check above has consumed the digits, and the helper needs to read them again.
  AStream.SetPosition(0);
  kztReadStreamHeader(AStream, Guid);
}

// ---- Client connection ------------------------------------------------------------

void TkztWSLoadBalancerClientConnection::Clear() {
  Active = false;
  Channel.clear();
  IP.clear();
  Guid.clear();
  Protocol.clear();
}

// A field added to this record must also go into Clear, Write and Read, or it is lost on one of
// those paths.
void TkztWSLoadBalancerClientConnection::Assign(const TkztWSLoadBalancerClientConnection& ASource) {
  Active = ASource.Active;
  Channel = ASource.Channel;
  IP = ASource.IP;
  Guid = ASource.Guid;
  Protocol = ASource.Protocol;
}

// The method member tells the receiver which record this is. Read does not look at it, so the
// caller has to pick the right class beforehand.
std::string TkztWSLoadBalancerClientConnection::Write() {
  return std::string("{\"method\":\"kzt@lb@client@connection\",\"active\":") +
         (Active ? "true" : "false") + ",\"guid\":" + kztLBJSONString(Guid) +
         ",\"ip\":" + kztLBJSONString(IP) + ",\"channel\":" + kztLBJSONString(Channel) +
         ",\"protocol\":" + kztLBJSONString(Protocol) + "}";
}

// The boolean comes first, so a bad "active" raises before any string field has changed.
void TkztWSLoadBalancerClientConnection::Read(const std::string& AText) {
  std::shared_ptr<TkztJSON> doc = ParseJSON(AText);
  ReadBool(*doc, "active", Active);
  ReadString(*doc, "guid", Guid);
  ReadString(*doc, "ip", IP);
  ReadString(*doc, "channel", Channel);
  ReadString(*doc, "protocol", Protocol);
}

// ---- Server binding ----------------------------------------------------------------

void TkztWSLoadBalancerServerBinding::Clear() {
  Host.clear();
  Port = 0;
  SSL = false;
}

void TkztWSLoadBalancerServerBinding::Assign(const TkztWSLoadBalancerServerBinding& ASource) {
  Host = ASource.Host;
  Port = ASource.Port;
  SSL = ASource.SSL;
}

// Port and flag are written without quotes, as a JSON number and boolean; only the host needs
// escaping.
std::string TkztWSLoadBalancerServerBinding::Write() {
  return "{\"method\":\"kzt@lb@server@binding\",\"host\":" + kztLBJSONString(Host) +
         ",\"port\":" + std::to_string(Port) + ",\"ssl\":" + (SSL ? "true" : "false") + "}";
}

// Host is stored before the port and flag are converted, so after an exception the object may be
// half updated and should not be used.
void TkztWSLoadBalancerServerBinding::Read(const std::string& AText) {
  std::shared_ptr<TkztJSON> doc = ParseJSON(AText);
  ReadString(*doc, "host", Host);
  ReadInt(*doc, "port", Port);
  ReadBool(*doc, "ssl", SSL);
}

// ---- Server data --------------------------------------------------------------------

void TkztWSLoadBalancerServerData::Clear() {
  Guid.clear();
}

void TkztWSLoadBalancerServerData::Assign(const TkztWSLoadBalancerServerData& ASource) {
  Guid = ASource.Guid;
}

std::string TkztWSLoadBalancerServerData::Write() {
  return "{\"method\":\"kzt@lb@server@data\",\"guid\":" + kztLBJSONString(Guid) + "}";
}

// Without a "guid" member the old Guid stays in place.
void TkztWSLoadBalancerServerData::Read(const std::string& AText) {
  std::shared_ptr<TkztJSON> doc = ParseJSON(AText);
  ReadString(*doc, "guid", Guid);
}

}  // namespace kzt
