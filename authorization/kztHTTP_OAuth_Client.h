// The OAuth client base: the settings of the authorization server, a local
// HTTP listener that receives the browser's redirect, and the call that opens
// the user's browser. The concrete flows derive from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/kztHTTP_Classes.h"
#include "core/kztSocket_Classes.h"
#include "core/kztWebSocket_Component_Options.h"
#include "platform/Classes.h"
#include "platform/net/IdHTTPRequestInfo.h"
#include "platform/net/IdHTTPResponseInfo.h"

namespace kzt {

class TkztWSHTTPServer;
class TIdContext;

class TkztHTTPOAuth_AuthorizationServer {
 public:
  virtual ~TkztHTTPOAuth_AuthorizationServer() = default;
  virtual void Assign(const TkztHTTPOAuth_AuthorizationServer& ASource);

  // The scope lines, each trimmed, joined by one blank (empty lines before
  // the first scope are skipped).
  std::string GetScopeUnEncoded() const;
  // GetScopeUnEncoded percent-encoded for a query or form value.
  std::string GetScope() const;

  std::string AuthURL;
  TStringList Scope;  // one scope per line
  std::string TokenURL;
};

class TkztHTTPOAuthSSL_Options : public TkztWSSSL_Options {};
class TkztHTTPOAuthLogFile : public TkztSocketLogFile {};

class TkztHTTPOAuth_LocalServerOptions {
 public:
  TkztHTTPOAuth_LocalServerOptions();
  TkztHTTPOAuth_LocalServerOptions(const TkztHTTPOAuth_LocalServerOptions&) = delete;
  TkztHTTPOAuth_LocalServerOptions& operator=(const TkztHTTPOAuth_LocalServerOptions&) = delete;
  virtual ~TkztHTTPOAuth_LocalServerOptions();
  // Copies the values; each object keeps its own sub-objects.
  virtual void Assign(const TkztHTTPOAuth_LocalServerOptions& ASource);

  // The redirect address: RedirectURL when set, else built from IP and Port.
  std::string GetURL() const;

  TkztHTTPOAuthSSL_Options& GetSSLOptions() { return *FSSLOptions; }
  void SetSSLOptions(const TkztHTTPOAuthSSL_Options& AValue) { FSSLOptions->Assign(AValue); }
  TkztHTTPOAuthLogFile& GetLogOptions();
  void SetLogOptions(const TkztHTTPOAuthLogFile& AValue) { GetLogOptions() = AValue; }

  std::string IP = "127.0.0.1";
  int32_t Port = 8080;
  std::string RedirectURL;
  bool SSL = false;

 private:
  std::unique_ptr<TkztHTTPOAuthSSL_Options> FSSLOptions;
  std::mutex FLogOptionsLock;                         // guards the creation of FLogOptions
  std::unique_ptr<TkztHTTPOAuthLogFile> FLogOptions;  // made on first read
};

// Opens a URL in the user's browser; True when the launcher was started.
// Tests replace it so that no browser opens.
using TkztLaunchBrowserHook = std::function<bool(const std::string& AURL)>;
// Replaces the process-wide hook; an empty function restores the default
// ($BROWSER when set, else xdg-open, started without a shell).
void kztSetLaunchBrowserHook(TkztLaunchBrowserHook AHook);
// The default launcher itself: True when a launcher ended with status 0, or
// is still running a moment after its start (a browser in the foreground);
// such a launcher is not waited for.
bool kztLaunchBrowserDefault(const std::string& AURL);

class TkztHTTPComponentClient_OAuth : public TkztHTTPComponentClientAuthToken_Base {
 public:
  TkztHTTPComponentClient_OAuth();
  TkztHTTPComponentClient_OAuth(const TkztHTTPComponentClient_OAuth&) = delete;
  TkztHTTPComponentClient_OAuth& operator=(const TkztHTTPComponentClient_OAuth&) = delete;
  ~TkztHTTPComponentClient_OAuth() override;

  TkztHTTPOAuth_AuthorizationServer& GetAuthorizationServerOptions() {
    return *FAuthorizationServerOptions;
  }
  void SetAuthorizationServerOptions(const TkztHTTPOAuth_AuthorizationServer& AValue) {
    FAuthorizationServerOptions->Assign(AValue);
  }
  TkztHTTPOAuth_LocalServerOptions& GetLocalServerOptions() { return *FLocalServerOptions; }
  void SetLocalServerOptions(const TkztHTTPOAuth_LocalServerOptions& AValue) {
    FLocalServerOptions->Assign(AValue);
  }

  // Handler of every GET that reaches the local listener (on its thread).
  virtual void OnLocalServerCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                            TIdHTTPResponseInfo& AResponseInfo) = 0;
  // Creates the listener on first use and activates it; activation errors
  // reach the caller. Does nothing more while it is active.
  virtual void StartLocalServer();
  virtual void StopLocalServer();
  virtual void Start() override = 0;
  virtual void Stop();
  virtual bool LaunchBrowser(const std::string& AURL);

  // The listener, once made (null before the first start).
  TkztWSHTTPServer* GetLocalServer() { return FLocalServer.get(); }

 private:
  std::unique_ptr<TkztWSHTTPServer> FLocalServer;
  std::unique_ptr<TkztHTTPOAuth_AuthorizationServer> FAuthorizationServerOptions;
  std::unique_ptr<TkztHTTPOAuth_LocalServerOptions> FLocalServerOptions;
};

}  // namespace kzt
