#include "authorization/kztHTTP_OAuth_Client.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/kztHTTP_Helpers.h"
#include "platform/SysUtils.h"
#include "server/kztWebSocket_Server.h"

extern char** environ;

namespace kzt {

// ---- Authorization server ---------------------------------------------------

void TkztHTTPOAuth_AuthorizationServer::Assign(const TkztHTTPOAuth_AuthorizationServer& ASource) {
  if (&ASource == this) return;
  AuthURL = ASource.AuthURL;
  TokenURL = ASource.TokenURL;
  Scope.Clear();
  Scope.AddStrings(ASource.Scope);
}

std::string TkztHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const {
  std::string result;
  for (int i = 0; i < Scope.Count(); ++i) {
    const std::string line = Trim(Scope[i]);
    if (result.empty())
      result = line;
    else
      result += " " + line;
  }
  return result;
}

std::string TkztHTTPOAuth_AuthorizationServer::GetScope() const {
  return kztEncodeScopeURL(GetScopeUnEncoded());
}

// ---- Local listener options ---------------------------------------------------

TkztHTTPOAuth_LocalServerOptions::TkztHTTPOAuth_LocalServerOptions()
    : FSSLOptions(std::make_unique<TkztHTTPOAuthSSL_Options>()) {}

TkztHTTPOAuth_LocalServerOptions::~TkztHTTPOAuth_LocalServerOptions() = default;

void TkztHTTPOAuth_LocalServerOptions::Assign(const TkztHTTPOAuth_LocalServerOptions& ASource) {
  if (&ASource == this) return;
  IP = ASource.IP;
  RedirectURL = ASource.RedirectURL;
  Port = ASource.Port;
  SSL = ASource.SSL;
  FSSLOptions->Assign(*ASource.FSSLOptions);
  GetLogOptions() = const_cast<TkztHTTPOAuth_LocalServerOptions&>(ASource).GetLogOptions();
}

TkztHTTPOAuthLogFile& TkztHTTPOAuth_LocalServerOptions::GetLogOptions() {
  std::lock_guard<std::mutex> lock(FLogOptionsLock);
  if (!FLogOptions) FLogOptions = std::make_unique<TkztHTTPOAuthLogFile>();
  return *FLogOptions;
}

std::string TkztHTTPOAuth_LocalServerOptions::GetURL() const {
  if (!RedirectURL.empty()) return RedirectURL;
  return (SSL ? "https://" : "http://") + IP + ":" + std::to_string(Port);
}

// ---- Browser ------------------------------------------------------------------

namespace {

std::mutex GBrowserHookLock;  // guards GBrowserHook
TkztLaunchBrowserHook GBrowserHook;

// How long a launcher has to fail at once (no browser, a bad address)
// before it counts as started: a launcher that stays (a browser started in
// the foreground) does not hold the caller for its lifetime.
constexpr int kLauncherVerdictMs = 1000;

std::mutex GLaunchersLock;      // guards GLaunchers
std::vector<pid_t> GLaunchers;  // launchers left running, reaped later

// Reaps the launchers that have ended since, so none stays a zombie.
void ReapLaunchers() {
  std::lock_guard<std::mutex> lock(GLaunchersLock);
  std::erase_if(GLaunchers, [](pid_t APid) {
    int status = 0;
    const pid_t done = waitpid(APid, &status, WNOHANG);
    return done == APid || (done < 0 && errno == ECHILD);
  });
}

// The launcher's verdict: True when it ended with status 0 or is still
// running after kLauncherVerdictMs (then it is reaped later), False when
// it failed.
bool LauncherStarted(pid_t APid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, APid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, kLauncherVerdictMs);
    while (ready < 0 && errno == EINTR);
    ::close(fd);
    if (ready == 0) {
      std::lock_guard<std::mutex> lock(GLaunchersLock);
      GLaunchers.push_back(APid);
      return true;
    }
  }
  int status = 0;
  while (waitpid(APid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void kztSetLaunchBrowserHook(TkztLaunchBrowserHook AHook) {
  std::lock_guard<std::mutex> lock(GBrowserHookLock);
  GBrowserHook = std::move(AHook);
}

bool kztLaunchBrowserDefault(const std::string& AURL) {
  // $BROWSER may list several launchers separated by ':'; the first one that
  // starts wins. Each is started with the URL as its one argument, no shell.
  std::vector<std::string> launchers;
  if (const char* browser = std::getenv("BROWSER"); browser && *browser) {
    std::string list = browser;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) launchers.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  if (launchers.empty()) launchers.push_back("xdg-open");
  ReapLaunchers();
  for (const std::string& launcher : launchers) {
    std::vector<char*> argv{const_cast<char*>(launcher.c_str()), const_cast<char*>(AURL.c_str()),
                            nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, launcher.c_str(), nullptr, nullptr, argv.data(), environ) != 0) continue;
    // The launcher hands the URL over and ends (its status tells whether it
    // could), or stays as the browser itself: it is not waited for then.
    if (LauncherStarted(pid)) return true;
  }
  return false;
}

// ---- The client base ----------------------------------------------------------

TkztHTTPComponentClient_OAuth::TkztHTTPComponentClient_OAuth()
    : FAuthorizationServerOptions(std::make_unique<TkztHTTPOAuth_AuthorizationServer>()),
      FLocalServerOptions(std::make_unique<TkztHTTPOAuth_LocalServerOptions>()) {}

TkztHTTPComponentClient_OAuth::~TkztHTTPComponentClient_OAuth() {
  StopLocalServer();
  FLocalServer.reset();
}

void TkztHTTPComponentClient_OAuth::StartLocalServer() {
  TkztHTTPOAuth_LocalServerOptions& options = *FLocalServerOptions;
  if (!FLocalServer) {
    FLocalServer = std::make_unique<TkztWSHTTPServer>();
    FLocalServer->OnCommandGet = [this](TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                        TIdHTTPResponseInfo& AResponseInfo) {
      OnLocalServerCommandGetEvent(AContext, ARequestInfo, AResponseInfo);
    };
  }
  FLocalServer->GetLogFile().Enabled = options.GetLogOptions().Enabled;
  FLocalServer->GetLogFile().FileName = options.GetLogOptions().FileName;
  if (FLocalServer->GetActive()) return;
  FLocalServer->SetPort(options.Port);
  FLocalServer->SetSSL(options.SSL);
  FLocalServer->SetSSLOptions(options.GetSSLOptions());
  TIdSocketHandle& binding = FLocalServer->GetBindings().Add();
  binding.IP = options.IP;
  binding.Port =
      static_cast<TIdPort>(FLocalServer->GetSSL() ? options.GetSSLOptions().Port : options.Port);
  FLocalServer->SetActive(true);
}

void TkztHTTPComponentClient_OAuth::StopLocalServer() {
  if (FLocalServer && FLocalServer->GetActive()) {
    FLocalServer->SetActive(false);
    FLocalServer->GetBindings().Clear();
  }
}

void TkztHTTPComponentClient_OAuth::Stop() {
  StopLocalServer();
}

bool TkztHTTPComponentClient_OAuth::LaunchBrowser(const std::string& AURL) {
  TkztLaunchBrowserHook hook;
  {
    std::lock_guard<std::mutex> lock(GBrowserHookLock);
    hook = GBrowserHook;
  }
  if (hook) return hook(AURL);
  return kztLaunchBrowserDefault(AURL);
}

}  // namespace kzt
