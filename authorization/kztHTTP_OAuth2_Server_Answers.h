// What the OAuth 2.0 server's endpoints and its sign-in through providers
// share: the answers they write (never cached, never framed) and the parts of
// a request they read. Internal to the authorization server's units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "authorization/kztHTTP_OAuth2_Server.h"
#include "platform/Classes.h"

namespace kzt {
class TkztWSConnection;
class TkztWSConnection_Base_Indy;
}  // namespace kzt

namespace kzt::oauth2 {

extern const char* const kSuccessText;

// Every answer of the endpoints: nothing cached, no referrer (codes travel in
// the query), never framed (no click-jacking of the sign-in page).
void AddNoStoreHeaders(TStrings& ALines);
// The connection that writes answers, or null for one that cannot.
TkztWSConnection_Base_Indy* Writer(TkztWSConnection* AConnection);
// A status line, the no-store header lines, a content type and a body with
// its length, written in one go.
void WriteAnswer(TkztWSConnection* AConnection, int32_t AStatus, const std::string& AReason,
                 const std::string& AContentType, const std::string& ABody);
void WriteStatus(TkztWSConnection* AConnection, int32_t AStatus, const std::string& AReason);
void WriteNotFound(TkztWSConnection* AConnection);
void WriteRedirect(TkztWSConnection* AConnection, const std::string& ALocation,
                   const TStrings* AExtra = nullptr);

std::string ReplaceAll(std::string AText, std::string_view AFrom, const std::string& ATo);
// Two GUIDs in lower-case hexadecimal (64 characters).
std::string NewLongId();
// The form body the server appended to the head: the lines after the first
// empty one, joined.
std::string BodyOf(TkztHeaderLines AHeaders);
// The value of the last pair named exactly AName; empty when none.
std::string LastParam(const TkztOAuth2Params& AParams, std::string_view AName);
// The query of an HTTP/2 ":path" or of the HTTP/1 request line.
std::string QueryOf(TkztHeaderLines AHeaders);
std::string ErrorJSON(const std::string& AError, const std::string& ADescription);

}  // namespace kzt::oauth2
