/*
 * Supplies the entries the file registry starts with: each pairs a class's name function with its
 * factory, so registering them builds no file object and loads no resource.
 */
#include "server/kztWebSocket_Protocol_Base_Server.h"

namespace kzt {

std::vector<TkztWSHTTPResponse::TFileClass> kztBuiltInFileClasses() {
  using R = TkztWSHTTPResponse;
  return {
      {&TkztWSProtocol_JS_Base::GetFileName, &R::Create<TkztWSProtocol_JS_Base>},
      {&TkztWSProtocol_JS_Flash::GetFileName, &R::Create<TkztWSProtocol_JS_Flash>},
      {&TkztWSProtocol_JS_EventSource::GetFileName, &R::Create<TkztWSProtocol_JS_EventSource>},
      {&TkztWSProtocol_HTML_Base::GetFileName, &R::Create<TkztWSProtocol_HTML_Base>},
  };
}

}  // namespace kzt
