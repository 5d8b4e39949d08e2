/*
 * Reads the header lines of a WebSocket handshake into fields, and builds and copies the server's
 * option groups. Parsing names each line through KindOf, stores its value and raises through
 * Refuse on a bad request line, Upgrade or Connection value, so a constructed handshake has passed
 * those checks and holds a key. A group made of smaller groups creates them in its constructor and
 * keeps them for life; Assign copies values into them and never swaps the objects. Where a group
 * extends a shared base, Assign takes the base type and finds out at run time whether the server's
 * extra fields are there to copy.
 */
#include "server/kztWebSocket_Server_Base.h"

#include <string_view>

#include "core/kztHTTP_Helpers_Text.h"

namespace kzt {

namespace {

namespace t = kzt::text;

// "1", "1.1", "2.0": up to three digits each side. False for anything else.
bool ParseHTTPVersion(std::string_view s, int& AMajor, int& AMinor) {
  // Takes the leading digits off rest and tells whether there were any. Stopping after three keeps
  // the value at 999 or less, so it cannot overflow; a fourth digit stays in rest and makes the
  // caller's next check fail, as in "1.1234".
  auto number = [](std::string_view& rest, int& value) {
    size_t n = 0;
    value = 0;
    while (n < rest.size() && n < 3 && rest[n] >= '0' && rest[n] <= '9')
      value = value * 10 + (rest[n++] - '0');
    rest.remove_prefix(n);
    return n > 0;
  };
  // Set first because a version without a dot returns early: "2" gives 2 and 0.
  AMinor = 0;
  if (!number(s, AMajor)) return false;
  if (s.empty()) return true;
  if (s[0] != '.') return false;
  s.remove_prefix(1);
  return number(s, AMinor) && s.empty();
}

// Appends a list header's value to what earlier lines of it gave.
void JoinListValue(std::string& AList, std::string_view AValue) {
  // An empty value must not leave a stray separator. "a" followed by a line "b, c" gives "a, b,
  // c", the same list as one line would.
  if (AValue.empty()) return;
  if (!AList.empty()) AList += ", ";
  AList.append(AValue);
}

enum class THeaderKind {
  Upgrade,
  Connection,
  Host,
  Key,
  Origin,
  Protocol,
  Version,
  Extensions,
  Key1,
  Key2,
  Other
};

// Maps a header name to its kind; a name outside the table gives Other, which the parser skips.
THeaderKind KindOf(std::string_view AName, bool AHixie76) {
  struct TEntry {
    std::string_view Name;
    THeaderKind Kind;
  };
  static constexpr TEntry kNames[] = {
      {"Upgrade", THeaderKind::Upgrade},
      {"Connection", THeaderKind::Connection},
      {"Host", THeaderKind::Host},
      {"Sec-WebSocket-Key", THeaderKind::Key},
      {"Origin", THeaderKind::Origin},
      {"Sec-WebSocket-Protocol", THeaderKind::Protocol},
      {"Sec-WebSocket-Version", THeaderKind::Version},
      {"Sec-WebSocket-Extensions", THeaderKind::Extensions},
      {"Sec-WebSocket-Key1", THeaderKind::Key1},
      {"Sec-WebSocket-Key2", THeaderKind::Key2},
  };
  for (const TEntry& entry : kNames)
    if (t::SameText(AName, entry.Name)) {
      // Without AHixie76 the two numbered keys count as unknown headers, so their fields and Seen
      // flags stay untouched.
      if (!AHixie76 && (entry.Kind == THeaderKind::Key1 || entry.Kind == THeaderKind::Key2))
        return THeaderKind::Other;
      return entry.Kind;
    }
  return THeaderKind::Other;
}

}  // namespace

// ---- TkztWSHandShakeServer_Base -------------------------------------------------

TkztWSHandShakeServer_Base::TkztWSHandShakeServer_Base(const TStrings& AHeaders) {
  ParseHeaderLines(AHeaders, false);
  // The key can only be judged after all lines are read, since headers come in any order. A key
  // header with an empty value is refused like a missing one.
  if (Key.empty()) Refuse("WebSocket-Key");
}

// Always throws. The parser relies on this: the code after a failed check would otherwise go on
// with positions or values that do not hold.
void TkztWSHandShakeServer_Base::Refuse(const char* AWhat) {
  throw TkztWSException(std::string("Error Decoding Header: ") + AWhat);
}

// Goes through the lines once, in order. When a header is repeated, the last value wins for
// single-value fields, while protocols and extensions are joined. A Seen flag is set even for an
// empty value, so it tells an empty header from an absent one.
void TkztWSHandShakeServer_Base::ParseHeaderLines(TkztHeaderLines AHeaders, bool AHixie76) {
  for (size_t i = 0; i < AHeaders.Count(); ++i) {
    std::string_view line = AHeaders[i];

    if (t::StartsText(line, "GET /")) {
      RequestLineSeen = true;
      // The version is the last token of the line, so a path holding "HTTP"
      // cannot be mistaken for it.
      std::string_view request = kztTrim(line);
      size_t blank = request.find_last_of(" \t");
      // Index 3 is the blank after "GET", so a last blank below 4 means there is no version: "GET
      // /chat" is refused here.
      if (blank == std::string_view::npos || blank < 4) Refuse("GET");
      std::string_view version = request.substr(blank + 1);
      int major = 0;
      int minor = 0;
      // The order matters: substr(5) needs the prefix to be present, and the numbers count only
      // once parsing succeeded. 1.1, "2" and 2.0 pass; 1.0 and 0.9 are refused.
      if (!version.starts_with("HTTP/") || !ParseHTTPVersion(version.substr(5), major, minor) ||
          major < 1 || (major == 1 && minor < 1))
        Refuse("GET");
      // In "GET /chat HTTP/1.1" the last blank is at 9, so five characters from 4 give "/chat".
      // Trimming removes extra blanks before the version.
      Get = kztTrim(request.substr(4, blank - 4));
      // Without this, a colon in the path or query would make the request line look like a header.
      continue;
    }

    // Splitting at the first colon keeps later ones in the value: "Host: localhost:8080" gives
    // "localhost:8080".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    THeaderKind kind = KindOf(line.substr(0, colon), AHixie76);
    if (kind == THeaderKind::Other) continue;
    std::string_view value = kztTrim(line.substr(colon + 1));

    switch (kind) {
      case THeaderKind::Upgrade:
        UpgradeSeen = true;
        // The value may be a list, so one matching token is enough. Only a line that is present
        // gets checked; a missing header raises nothing here and leaves its Seen flag alone, and
        // the same holds for Connection below.
        if (!kztListHasToken(value, "websocket")) Refuse("WebSocket");
        break;
      case THeaderKind::Connection:
        ConnectionSeen = true;
        if (!kztListHasToken(value, "Upgrade")) Refuse("Upgrade");
        break;
      case THeaderKind::Host:
        HostSeen = true;
        Host = value;
        break;
      case THeaderKind::Key:
        KeySeen = true;
        Key = value;
        break;
      case THeaderKind::Origin:
        OriginSeen = true;
        Origin = value;
        break;
      case THeaderKind::Protocol:
        ProtocolsSeen = true;
        JoinListValue(FProtocols, value);
        break;
      case THeaderKind::Version:
        VersionSeen = true;
        Version = value;
        break;
      case THeaderKind::Extensions:
        ExtensionsSeen = true;
        JoinListValue(FExtensions, value);
        break;
      case THeaderKind::Key1:
        Key1Seen = true;
        Key1 = value;
        break;
      case THeaderKind::Key2:
        Key2Seen = true;
        Key2 = value;
        break;
      case THeaderKind::Other:
        break;
    }
  }
}

// Splits the joined text anew at each call, so protocols from several header lines come back as
// one list in the order received.
std::vector<std::string> TkztWSHandShakeServer_Base::GetProtocolList() const {
  return kztSplitList(FProtocols);
}

// ---- Option groups ----------------------------------------------------------------

void TkztWSOptionsServer::Assign(const TkztWSOptionsServer& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztWSSecurity_Options::Assign(const TkztWSSecurity_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztWSAuthenticationServer_JWT::Assign(const TkztWSAuthenticationServer_JWT& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztWSAuthenticationServer_OAuth::Assign(const TkztWSAuthenticationServer_OAuth& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztWSAuthenticationServer_Session::Assign(const TkztWSAuthentication_Session& ASource) {
  TkztWSAuthentication_Session::Assign(ASource);
  // A source of the plain base type has no limits to give, so TimeToLive and MaxCount then keep
  // their present values.
  if (auto* source = dynamic_cast<const TkztWSAuthenticationServer_Session*>(&ASource)) {
    TimeToLive = source->TimeToLive;
    MaxCount = source->MaxCount;
  }
}

TkztWSAuthenticationServer_Options::TkztWSAuthenticationServer_Options()
    : FAuthUsers(std::make_unique<TStringList>()),
      FURL(std::make_unique<TkztWSAuthenticationServer_URL>()),
      FSession(std::make_unique<TkztWSAuthenticationServer_Session>()),
      FBasic(std::make_unique<TkztWSAuthenticationServer_Basic>()),
      FJWT(std::make_unique<TkztWSAuthenticationServer_JWT>()),
      FOAuth(std::make_unique<TkztWSAuthenticationServer_OAuth>()) {
  // URL and session sign-in start switched on; the other methods keep the defaults of their own
  // classes.
  FURL->Enabled = true;
  FSession->Enabled = true;
}

void TkztWSAuthenticationServer_Options::Assign(const TkztWSAuthentication_Options& ASource) {
  // Copying onto itself would have the user list assign from itself, so it ends here.
  if (&ASource == this) return;
  TkztWSAuthentication_Options::Assign(ASource);
  // A source that is not the server's own class supplies only the base part; the method groups,
  // AllowNonAuth and the user list then stay as they are.
  if (auto* source = dynamic_cast<const TkztWSAuthenticationServer_Options*>(&ASource)) {
    FSession->Assign(*source->FSession);
    FURL->Assign(*source->FURL);
    FBasic->Assign(*source->FBasic);
    FOAuth->Assign(*source->FOAuth);
    FJWT->Assign(*source->FJWT);
    AllowNonAuth = source->AllowNonAuth;
    FAuthUsers->Assign(*source->FAuthUsers);
  }
}

void TkztWSFallBack_Flash::Assign(const TkztWSFallBack_Flash& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztWSFallBack_SSE::Assign(const TkztWSFallBack_SSE& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

// Both groups exist from construction on, which is why Assign can follow the pointers without a
// null check.
TkztWSFallBack_Options::TkztWSFallBack_Options()
    : FFlash(std::make_unique<TkztWSFallBack_Flash>()),
      FServerSentEvents(std::make_unique<TkztWSFallBack_SSE>()) {}

void TkztWSFallBack_Options::Assign(const TkztWSFallBack_Options& ASource) {
  FFlash->Assign(*ASource.FFlash);
  FServerSentEvents->Assign(*ASource.FServerSentEvents);
}

void TkztWSHTTP2AlternateService::Assign(const TkztWSHTTP2AlternateService& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztHTTP2ServerEvents::Assign(const TkztHTTP2ServerEvents& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztHTTP2ServerSettings::Assign(const TkztHTTP2ServerSettings& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

TkztWSHTTP2Server_Options::TkztWSHTTP2Server_Options()
    : FAltSvc(std::make_unique<TkztWSHTTP2AlternateService>()),
      FEvents(std::make_unique<TkztHTTP2ServerEvents>()),
      FSettings(std::make_unique<TkztHTTP2ServerSettings>()) {}

// The three inner groups are copied by value into the existing objects, so pointers to them held
// elsewhere stay valid and the two option sets share nothing.
void TkztWSHTTP2Server_Options::Assign(const TkztWSHTTP2Server_Options& ASource) {
  FAltSvc->Assign(*ASource.FAltSvc);
  Enabled = ASource.Enabled;
  FEvents->Assign(*ASource.FEvents);
  FragmentedData = ASource.FragmentedData;
  MaxEventStreamBacklog = ASource.MaxEventStreamBacklog;
  FSettings->Assign(*ASource.FSettings);
}

void TkztHTTPUploadFilesServer::Assign(const TkztHTTPUploadFilesServer& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztWSThreadPool_Options::Assign(const TkztWSThreadPool_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztWSIOHandler_IO_Options::Assign(const TkztWSIOHandler_IO_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

// Any handler options can be the source. Given the EPOLL group, for example, only the shared base
// fields are copied, and the multiplier, thread count and time-out here are kept.
void TkztWSIOHandler_IOCP_Options::Assign(const TkztWSIOHandler_IO_Options& ASource) {
  TkztWSIOHandler_IO_Options::Assign(ASource);
  if (auto* source = dynamic_cast<const TkztWSIOHandler_IOCP_Options*>(&ASource)) {
    AcceptExMultiplier = source->AcceptExMultiplier;
    IOCPThreads = source->IOCPThreads;
    TimeOut = source->TimeOut;
  }
}

void TkztWSIOHandler_EPOLL_Options::Assign(const TkztWSIOHandler_IO_Options& ASource) {
  TkztWSIOHandler_IO_Options::Assign(ASource);
  if (auto* source = dynamic_cast<const TkztWSIOHandler_EPOLL_Options*>(&ASource))
    EPOLLThreads = source->EPOLLThreads;
}

TkztWSIOHandler_Options::TkztWSIOHandler_Options()
    : FIOCP(std::make_unique<TkztWSIOHandler_IOCP_Options>()),
      FEPOLL(std::make_unique<TkztWSIOHandler_EPOLL_Options>()) {}

// Both groups are copied whichever type is selected, so changing IOHandlerType later finds the
// source's settings in place.
void TkztWSIOHandler_Options::Assign(const TkztWSIOHandler_Options& ASource) {
  IOHandlerType = ASource.IOHandlerType;
  FIOCP->Assign(*ASource.FIOCP);
  FEPOLL->Assign(*ASource.FEPOLL);
}

TkztWSLoadBalancerServer_Options::TkztWSLoadBalancerServer_Options()
    : FBindings(std::make_unique<TStringList>()) {}

// The bindings are copied into this object's own list, so later changes to one side do not reach
// the other. Guid is copied too, so both sides then carry the same one.
void TkztWSLoadBalancerServer_Options::Assign(const TkztWSLoadBalancerServer_Options& ASource) {
  AutoRegisterBindings = ASource.AutoRegisterBindings;
  AutoRestart = ASource.AutoRestart;
  Enabled = ASource.Enabled;
  Host = ASource.Host;
  Port = ASource.Port;
  FBindings->Assign(*ASource.FBindings);
  Guid = ASource.Guid;
}

}  // namespace kzt
