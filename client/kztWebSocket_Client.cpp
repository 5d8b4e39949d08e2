#include "kztWebSocket_Client.h"

namespace kzt {

namespace {

std::string WithLeadingSlash(const std::string& APath) {
  if (!APath.empty() && APath[0] == '/') return APath;
  return "/" + APath;
}

}  // namespace

// --- TkztWSOptionsClient ---

std::string TkztWSOptionsClient::GetParameters() const {
  return WithLeadingSlash(FParameters);
}

void TkztWSOptionsClient::SetParameters(const std::string& AValue) {
  FParameters = WithLeadingSlash(AValue);
}

void TkztWSOptionsClient::Assign(const TkztWSOptionsClient& ASource) {
  SetParameters(ASource.GetParameters());
  Origin = ASource.Origin;
  ValidateUTF8 = ASource.ValidateUTF8;
  CleanDisconnect = ASource.CleanDisconnect;
  RaiseDisconnectExceptions = ASource.RaiseDisconnectExceptions;
  FragmentedMessages = ASource.FragmentedMessages;
}

// --- TkztWSAuthenticationClient_Options ---

TkztWSAuthenticationClient_Options::TkztWSAuthenticationClient_Options()
    : FURL(std::make_unique<TkztWSAuthenticationClient_URL>()),
      FSession(std::make_unique<TkztWSAuthenticationClient_Session>()),
      FBasic(std::make_unique<TkztWSAuthenticationClient_Basic>()),
      FToken(std::make_unique<TkztWSAuthenticationClient_Token>()) {}

void TkztWSAuthenticationClient_Options::Assign(const TkztWSAuthentication_Options& ASource) {
  if (&ASource == this) return;
  TkztWSAuthentication_Options::Assign(ASource);
  auto* source = dynamic_cast<const TkztWSAuthenticationClient_Options*>(&ASource);
  if (!source) return;
  User = source->User;
  Password = source->Password;
  FSession->Assign(*source->FSession);
  FURL->Assign(*source->FURL);
  FBasic->Assign(*source->FBasic);
  FToken->Assign(*source->FToken);
}

// --- TkztWSLoadBalancerClient_Options ---

TkztWSLoadBalancerClient_Options::TkztWSLoadBalancerClient_Options()
    : FServers(std::make_unique<TStringList>()) {}

void TkztWSLoadBalancerClient_Options::Assign(const TkztWSLoadBalancerClient_Options& ASource) {
  if (&ASource == this) return;
  Enabled = ASource.Enabled;
  Host = ASource.Host;
  Port = ASource.Port;
  FServers->Assign(*ASource.FServers);
}

}  // namespace kzt
