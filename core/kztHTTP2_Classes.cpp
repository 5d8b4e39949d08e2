/*
 * Turns a protocol violation into a thrown TkztHTTP2Exception, copies request descriptions and
 * keeps the table of paths whose request triggers pushes. The push list stores each path as the
 * item's ID, so a lookup by path is a plain queue lookup by ID.
 */
#include "core/kztHTTP2_Classes.h"

namespace kzt {

void kztRaiseHTTP2Exception(Th2ErrorCodes AErrorCode, const std::string& AMsg,
                            Th2ErrorResponse AErrorResponse, int32_t AStreamIdentifier) {
  throw TkztHTTP2Exception(AErrorCode, AMsg, AErrorResponse, AStreamIdentifier);
}

// The copy constructor and operator= both come through here, so a field added to the class but not
// to this list is silently left out of copies.
void TkztHTTP2Request::Assign(const TkztHTTP2Request& S) {
  if (&S == this) return;
  Accept = S.Accept;
  AcceptCharSet = S.AcceptCharSet;
  AcceptEncoding = S.AcceptEncoding;
  AcceptLanguage = S.AcceptLanguage;
  BasicAuthentication = S.BasicAuthentication;
  BearerAuthentication = S.BearerAuthentication;
  BearerToken = S.BearerToken;
  CacheControl = S.CacheControl;
  CharSet = S.CharSet;
  Connection = S.Connection;
  ContentDisposition = S.ContentDisposition;
  ContentType = S.ContentType;
  ContentVersion = S.ContentVersion;
  CustomHeaders.Assign(S.CustomHeaders);
  Date = S.Date;
  ETag = S.ETag;
  Expires = S.Expires;
  From = S.From;
  Host = S.Host;
  ID = S.ID;
  LastModified = S.LastModified;
  Password = S.Password;
  Referer = S.Referer;
  TransferEncoding = S.TransferEncoding;
  UserAgent = S.UserAgent;
  Username = S.Username;
  Method = S.Method;
  URL = S.URL;
  Cookies.Assign(S.Cookies);
  Redirect = S.Redirect;
}

void TkztHTTP2Request::AddCookie(const std::string& AName, const std::string& AValue) {
  Cookies.Add(AName + "=" + AValue);
}

std::string TkztHTTP2Request::GetCookiesHeader() const {
  std::string Result;
  for (int i = 0; i < Cookies.Count(); ++i) {
    if (i > 0) Result += ';';
    Result += Cookies[i];
  }
  return Result;
}

void TkztHTTP2PushPromiseList::AddPushPromise(const std::string& APath, const TStrings& ALinks) {
  auto Item = std::make_shared<TkztHTTP2PushPromiseItem>();
  // The ID is the key that GetPushPromiseLinks hands to GetItemAs.
  Item->ID = APath;
  Item->Links.Assign(ALinks);
  AddItem(std::move(Item));
}

const TStringList* TkztHTTP2PushPromiseList::GetPushPromiseLinks(const std::string& APath) {
  auto Item = GetItemAs<TkztHTTP2PushPromiseItem>(APath);
  if (!Item || Item->Links.Count() == 0) return nullptr;
  // The pointer reaches into the item, so it is good only while the list keeps that item.
  return &Item->Links;
}

}  // namespace kzt
