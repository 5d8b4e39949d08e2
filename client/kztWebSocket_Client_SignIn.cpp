// The client's sign-in: the path and session modes (the session request
// and its answer); tokens and Basic credentials travel in the handshake.
#include <string>
#include <vector>

#include "client/kztHTTP_Client.h"
#include "client/kztWebSocket_Client.h"
#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"

namespace kzt {

namespace {

// One credential as a path segment of a sign-in address. The server splits
// those paths at "/" before decoding, and a line break or "?" or "#" would
// end the path: such credentials are refused before anything is sent.
std::string CredentialSegment(const std::string& AValue, const char* AWhat) {
  if (AValue.find_first_of("\r\n?#/") != std::string::npos)
    throw TkztWSException(std::string(AWhat) +
                          " holds a character a sign-in path cannot carry (CR, LF, ?, # or /)");
  return kztEncodeScopeURL(AValue);
}

// The lines of a text as a string list reads them: a final line break adds
// no empty line.
std::vector<std::string> TextLines(const std::string& AText) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < AText.size()) {
    size_t end = AText.find_first_of("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(AText.substr(at));
      break;
    }
    lines.push_back(AText.substr(at, end - at));
    at = end + (AText[end] == '\r' && end + 1 < AText.size() && AText[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

}  // namespace

bool TkztWSClient::DoAuthentication() {
  const TkztWSAuthenticationClient_Token& token = FAuthentication->GetToken();
  // A token (from a provider, or set by the application) is the sign-in;
  // the handshake sends it.
  if (token.Enabled) return true;
  if (FAuthentication->GetSession().Enabled) {
    DoSessionAuthentication();
    return true;
  }
  // Path sign-in is the mode used when no other one is chosen: with Basic,
  // the credentials travel in the header only, never also in the path.
  if (FAuthentication->GetURL().Enabled && !FAuthentication->GetBasic().Enabled)
    FOptions->SetParameters("/kzt/auth/url/" +
                            CredentialSegment(FAuthentication->User, "The user name") + "/" +
                            CredentialSegment(FAuthentication->Password, "The password"));
  return true;
}

std::string TkztWSClient::GetSessionURL() {
  return std::string(TLS ? "https://" : "http://") + Host + ":" + std::to_string(Port) +
         "/kzt/req/auth/session/" + CredentialSegment(FAuthentication->User, "The user name") +
         "/" + CredentialSegment(FAuthentication->Password, "The password");
}

bool TkztWSClient::DoSessionAuthentication() {
  const std::string url = GetSessionURL();
  TkztIdHTTP http;
  if (FProxy->Enabled) {
    // Every proxy kind, SOCKS as SOCKS.
    http.SetProxy(*FProxy);
  }
  http.SetTLSOptions(GetTLSOptions());
  http.ReadTimeout = 10000;
  http.MaxResponseSize = MaxSessionAnswerSize;
  http.Request.UserAgent = "Mozilla/5.0 (kztWebSockets 2023.2.0)";
  (void)GetSessionRequestBody();  // the request has no body
  const std::string answer = http.Get(url);
  if (!ReadSessionResponse(answer)) return false;
  FOptions->SetParameters("/kzt/auth/session/" + FAuthentication->GetSession().ID);
  return true;
}

bool TkztWSClient::ReadSessionResponse(const std::string& AText) {
  const std::vector<std::string> lines = TextLines(AText);
  if (lines.size() < 3) return false;
  TkztWSAuthenticationClient_Session& session = FAuthentication->GetSession();
  session.ID = lines[0];
  session.Extensions = lines[1];
  session.Protocols = lines[2];
  return !session.ID.empty();
}

}  // namespace kzt
