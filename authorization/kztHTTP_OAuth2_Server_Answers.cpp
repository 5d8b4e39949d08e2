#include "authorization/kztHTTP_OAuth2_Server_Answers.h"

#include "core/kztBase_Helpers.h"
#include "core/kztJSON.h"
#include "core/kztWebSocket_Classes_Indy.h"
#include "server/kztWebSocket_HTTPResponse.h"

namespace kzt::oauth2 {

const char* const kSuccessText = "The operation was successful, you can close your browser now.";

// Every answer of the endpoints: nothing cached, no referrer (codes travel in
// the query), never framed (no click-jacking of the sign-in page).
void AddNoStoreHeaders(TStrings& ALines) {
  ALines.Add("Cache-Control: no-store");
  ALines.Add("Pragma: no-cache");
  ALines.Add("Referrer-Policy: no-referrer");
  ALines.Add("X-Frame-Options: DENY");
}

TkztWSConnection_Base_Indy* Writer(TkztWSConnection* AConnection) {
  return dynamic_cast<TkztWSConnection_Base_Indy*>(AConnection);
}

// A status line, the no-store header lines, a content type and a body with
// its length, written in one go.
void WriteAnswer(TkztWSConnection* AConnection, int32_t AStatus, const std::string& AReason,
                 const std::string& AContentType, const std::string& ABody) {
  TkztWSConnection_Base_Indy* writer = Writer(AConnection);
  if (!writer) return;
  TStringList lines;
  AddNoStoreHeaders(lines);
  if (writer->Transport.load() == trpHTTP2) {
    writer->DoHTTP2WriteAnswer(AStatus, AContentType, &lines, ABody, writer->HTTP2CurrentStream());
    return;
  }
  std::string text = Format("HTTP/1.1 %d %s\r\n", AStatus, AReason.c_str());
  for (const std::string& line : lines) text += line + "\r\n";
  text += "Content-Type: " + AContentType + "\r\n";
  text += "Content-Length: " + std::to_string(ABody.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += ABody;
  writer->WriteTransportBytes(TBytes(text.begin(), text.end()));
}

void WriteStatus(TkztWSConnection* AConnection, int32_t AStatus, const std::string& AReason) {
  TkztWSConnection_Base_Indy* writer = Writer(AConnection);
  if (!writer) return;
  TStringList lines;
  AddNoStoreHeaders(lines);
  lines.Add("Content-Length: 0");
  lines.Add("Connection: close");
  writer->WriteHTTPStatus(AStatus, AReason, &lines);
}

void WriteNotFound(TkztWSConnection* AConnection) {
  WriteStatus(AConnection, 404, "Not Found");
}

void WriteRedirect(TkztWSConnection* AConnection, const std::string& ALocation,
                   const TStrings* AExtra) {
  TkztWSConnection_Base_Indy* writer = Writer(AConnection);
  if (!writer) return;
  TStringList lines;
  AddNoStoreHeaders(lines);
  if (AExtra)
    for (const std::string& line : *AExtra) lines.Add(line);
  writer->WriteHTTPRedirect(ALocation, &lines);
}

std::string ReplaceAll(std::string AText, std::string_view AFrom, const std::string& ATo) {
  for (size_t at = AText.find(AFrom); at != std::string::npos;
       at = AText.find(AFrom, at + ATo.size()))
    AText.replace(at, AFrom.size(), ATo);
  return AText;
}

std::string NewLongId() {
  return LowerCase(kztNewGuid() + kztNewGuid());
}

// The form body the server appended to the head: the lines after the first
// empty one, joined.
std::string BodyOf(TkztHeaderLines AHeaders) {
  std::string body;
  bool inBody = false;
  for (size_t i = 0; i < AHeaders.Count(); ++i) {
    if (inBody)
      body += AHeaders[i];
    else if (AHeaders[i].empty())
      inBody = true;
  }
  return body;
}

std::string LastParam(const TkztOAuth2Params& AParams, std::string_view AName) {
  std::string value;
  for (const auto& [name, v] : AParams)
    if (name == AName) value = v;
  return value;
}

// The query of an HTTP/2 ":path" or of the HTTP/1 request line.
std::string QueryOf(TkztHeaderLines AHeaders) {
  if (auto path = kztGetHeaderValue(AHeaders, ":path")) {
    size_t q = path->find('?');
    return q == std::string_view::npos ? std::string() : std::string(path->substr(q + 1));
  }
  return kztGetRequestQueryString(AHeaders);
}

std::string ErrorJSON(const std::string& AError, const std::string& ADescription) {
  TkztJSON json;
  json.AddPair("error", AError);
  json.AddPair("error_description", ADescription);
  return json.GetText();
}

}  // namespace kzt::oauth2
