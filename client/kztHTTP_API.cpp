/*
 * Sends REST requests through one shared path. A public verb calls its virtual counterpart, which
 * a subclass may override, and that one hands Call a lambda with the actual request. Call builds a
 * client from the current settings, runs the lambda and decides whether a failure is thrown or
 * reported.
 */
#include "client/kztHTTP_API.h"

#include "platform/net/IdHTTP.h"

namespace kzt {

TkztHTTPAPI_client::TkztHTTPAPI_client() : FTLSOptions(std::make_unique<TkztIdHTTPTLS_Options>()) {
  FTLSOptions->Version = tls1_2;
}

std::string TkztHTTPAPI_client::Get(const std::string& aURL, const TStrings* aHeaders) {
  return DoGet(aURL, aHeaders);
}
std::string TkztHTTPAPI_client::Post(const std::string& aURL, const std::string& aBody,
                                     const TStrings* aHeaders) {
  return DoPost(aURL, aBody, aHeaders);
}
std::string TkztHTTPAPI_client::Put(const std::string& aURL, const std::string& aBody,
                                    const TStrings* aHeaders) {
  return DoPut(aURL, aBody, aHeaders);
}
std::string TkztHTTPAPI_client::Patch(const std::string& aURL, const std::string& aBody,
                                      const TStrings* aHeaders) {
  return DoPatch(aURL, aBody, aHeaders);
}
std::string TkztHTTPAPI_client::Delete(const std::string& aURL, const TStrings* aHeader,
                                       const std::string& aBody) {
  return DoDelete(aURL, aHeader, aBody);
}

// The client lives only for this call, so nothing on it carries over to the next. Settings are
// read here, so a change applies from the following call.
std::string TkztHTTPAPI_client::Call(
    const TStrings* aHeaders, const std::function<std::string(TkztIdHTTP& AHTTP)>& ARequest) {
  try {
    TkztIdHTTP http;
    http.SetTLSOptions(*FTLSOptions);
    http.SetLog(Log);
    http.GetLogOptions().FileName = LogFileName;
    if (aHeaders) http.Request.CustomHeaders.Assign(*aHeaders);
    return ARequest(http);
  } catch (EIdHTTPProtocolException& E) {
    E.Message += ". " + E.ErrorMessage;
    // E is caught by reference, so the rethrown exception carries the extended message.
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, E);
  } catch (std::exception& E) {
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, E);
  }
  // Reached only after a reported failure. A successful empty reply looks the same, so callers
  // tell them apart by the event.
  return "";
}

std::string TkztHTTPAPI_client::DoGet(const std::string& aURL, const TStrings* aHeaders) {
  return Call(aHeaders, [&](TkztIdHTTP& AHTTP) { return AHTTP.Get(aURL); });
}

std::string TkztHTTPAPI_client::DoPost(const std::string& aURL, const std::string& aBody,
                                       const TStrings* aHeaders) {
  return Call(aHeaders, [&](TkztIdHTTP& AHTTP) {
    // The stream is local to the lambda and outlives the request, which runs to its end inside
    // this call.
    TStringStream body(aBody);
    return AHTTP.Post(aURL, body);
  });
}

std::string TkztHTTPAPI_client::DoPut(const std::string& aURL, const std::string& aBody,
                                      const TStrings* aHeaders) {
  return Call(aHeaders, [&](TkztIdHTTP& AHTTP) {
    TStringStream body(aBody);
    return AHTTP.Put(aURL, body);
  });
}

std::string TkztHTTPAPI_client::DoPatch(const std::string& aURL, const std::string& aBody,
                                        const TStrings* aHeaders) {
  return Call(aHeaders, [&](TkztIdHTTP& AHTTP) {
    TStringStream body(aBody);
    return AHTTP.Patch(aURL, body);
  });
}

std::string TkztHTTPAPI_client::DoDelete(const std::string& aURL, const TStrings* aHeader,
                                         const std::string& aBody) {
  return Call(aHeader, [&](TkztIdHTTP& AHTTP) {
    if (aBody.empty()) return AHTTP.Delete(aURL);
    TStringStream body(aBody);
    return AHTTP.Delete(aURL, body);
  });
}

}  // namespace kzt
