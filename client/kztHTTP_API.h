// TkztHTTPAPI_client: calls REST endpoints, text in and text out, each call
// on a fresh TkztIdHTTP, with one place where failures are caught.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "client/kztHTTP_Client.h"
#include "core/kztHTTP_Classes.h"
#include "platform/Classes.h"

namespace kzt {

class TkztHTTPAPI_client;

// E is the failure of a call; an HTTP error status arrives as
// EIdHTTPProtocolException whose message ends with ". " and the reply text.
using TkztHTTPAPIExceptionEvent =
    std::function<void(TkztHTTPAPI_client* Sender, std::exception& E)>;

class TkztHTTPAPI_client : public TkztHTTPComponentClient_Base {
 public:
  // TLSOptions start with Version tls1_2.
  TkztHTTPAPI_client();

  // aHeaders: header lines ("Name: value") sent with the request; may be
  // null. The result is the reply text; with OnHTTPAPIException set, a
  // failed call reports there and returns "".
  std::string Get(const std::string& aURL, const TStrings* aHeaders = nullptr);
  std::string Post(const std::string& aURL, const std::string& aBody,
                   const TStrings* aHeaders = nullptr);
  std::string Put(const std::string& aURL, const std::string& aBody,
                  const TStrings* aHeaders = nullptr);
  std::string Patch(const std::string& aURL, const std::string& aBody,
                    const TStrings* aHeaders = nullptr);
  // The body is sent only when it is not empty.
  std::string Delete(const std::string& aURL, const TStrings* aHeader = nullptr,
                     const std::string& aBody = "");

  TkztIdHTTPTLS_Options& GetTLSOptions() { return *FTLSOptions; }
  void SetTLSOptions(const TkztSocketTLS_Options_Base& AValue) { FTLSOptions->Assign(AValue); }

  bool Log = false;
  std::string LogFileName;
  TkztHTTPAPIExceptionEvent OnHTTPAPIException;

 protected:
  virtual std::string DoGet(const std::string& aURL, const TStrings* aHeaders);
  virtual std::string DoPost(const std::string& aURL, const std::string& aBody,
                             const TStrings* aHeaders);
  virtual std::string DoDelete(const std::string& aURL, const TStrings* aHeader,
                               const std::string& aBody);
  virtual std::string DoPatch(const std::string& aURL, const std::string& aBody,
                              const TStrings* aHeaders);
  virtual std::string DoPut(const std::string& aURL, const std::string& aBody,
                            const TStrings* aHeaders);

 private:
  // Runs ARequest on a new client set up from this component's settings.
  std::string Call(const TStrings* aHeaders,
                   const std::function<std::string(TkztIdHTTP& AHTTP)>& ARequest);

  std::unique_ptr<TkztIdHTTPTLS_Options> FTLSOptions;
};

}  // namespace kzt
