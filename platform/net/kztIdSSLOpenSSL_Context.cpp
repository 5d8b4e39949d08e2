// The options and the OpenSSL context built from them: the method and the
// version range each API generation takes, the context's settings and the
// callbacks it installs (status lines, the server's ALPN choice), and the
// ALPN lists on the wire.
#include "platform/net/kztIdSSLOpenSSL.h"
#include "platform/net/kztIdSSLOpenSSL_Calls.h"

#include <cstring>

namespace kzt {

using namespace ossl;

namespace {

// 3.0 sets options through its exported functions only; the older
// generations through the control call.
void SetContextOptions(SSL_CTX* AContext, uint64_t AOptions) {
  if (LoadedGeneration() == 2 && F().p_SSL_CTX_set_options)
    F().p_SSL_CTX_set_options(AContext, AOptions);
  else
    F().p_SSL_CTX_ctrl(AContext, kSSL_CTRL_OPTIONS, static_cast<long>(AOptions), nullptr);
}
void ClearContextOptions(SSL_CTX* AContext, uint64_t AOptions) {
  if (LoadedGeneration() == 2 && F().p_SSL_CTX_clear_options)
    F().p_SSL_CTX_clear_options(AContext, AOptions);
  else
    F().p_SSL_CTX_ctrl(AContext, kSSL_CTRL_CLEAR_OPTIONS, static_cast<long>(AOptions), nullptr);
}

// Reaches the application as kztVerifyPeerCallback does, from the session's SSL_CTX through the
// password user data to Parent. Exceptions are swallowed because the caller is OpenSSL's C code.
void InfoCallback(const SSL* ASSL, int AWhere, int ARet) {
  (void)ARet;
  TIdSSLSocket* socket = SocketOf(ASSL);
  if (!socket || !F().p_SSL_get_SSL_CTX) return;
  SSL_CTX* ctx = F().p_SSL_get_SSL_CTX(ASSL);
  auto* context = static_cast<TIdSSLContext*>(F().p_SSL_CTX_get_default_passwd_cb_userdata(ctx));
  if (!context || !context->Parent) return;
  try {
    context->Parent->DoStatusInfo("SSL status: where=" + std::to_string(AWhere));
  } catch (...) {
  }
}

// Runs on the server when a client offers ALPN. The offer is parsed into names, the socket's
// DoALPNSelect picks one, and the pick is searched for in the raw list. Without a match the result
// is SSL_TLSEXT_ERR_NOACK, which lets the handshake go on with no protocol agreed.
int ALPNSelectCallback(SSL* ASSL, const unsigned char** AOut, unsigned char* AOutLen,
                       const unsigned char* AIn, unsigned int AInLen, void* AArg) {
  (void)AArg;
  *AOutLen = 0;
  TIdSSLSocket* socket = SocketOf(ASSL);
  if (!socket || !AIn || AInLen == 0) return SSL_TLSEXT_ERR_NOACK;
  try {
    const std::vector<std::string> offered = kztParseALPNList(AIn, AInLen);
    if (offered.empty()) return SSL_TLSEXT_ERR_NOACK;
    std::string chosen;
    socket->DoALPNSelect(offered, chosen);
    if (chosen.empty() || chosen.size() > 255) return SSL_TLSEXT_ERR_NOACK;
    // The answer points into the client's own list, so it is one it offered
    // and stays valid for OpenSSL.
    size_t pos = 0;
    while (pos < AInLen) {
      const size_t len = AIn[pos];
      if (len == 0 || pos + 1 + len > AInLen) break;
      // The match is by exact bytes, so choosing "H2" does not select an offered "h2".
      if (len == chosen.size() && std::memcmp(AIn + pos + 1, chosen.data(), len) == 0) {
        socket->ALPNProtocol = chosen;
        *AOut = AIn + pos + 1;
        *AOutLen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      pos += 1 + len;
    }
  } catch (...) {
    // An application exception never unwinds through OpenSSL.
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// ---- ALPN lists ----

TIdBytes kztALPNWireList(const TStrings& AProtocols) {
  // Each name follows its length in one byte: "h2" and "http/1.1" give 2, h2, 8, http/1.1, which
  // is 12 bytes in all.
  TIdBytes out;
  for (int i = 0; i < AProtocols.Count(); ++i) {
    const std::string& name = AProtocols[i];
    // An empty name would write a zero length, which ends the list for kztParseALPNList; a name
    // over 255 bytes does not fit the length byte.
    if (name.empty()) continue;
    if (name.size() > 255) throw Exception("Error Updating ALPN Protocols");
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  return out;
}

// Stops at the first zero length or entry that runs past the end and keeps the names read so far.
// In the five bytes 2 'h' '2' 5 'h' the second entry would end at 3 + 1 + 5 = 9, beyond ALength,
// so the result is just "h2".
std::vector<std::string> kztParseALPNList(const uint8_t* AData, size_t ALength) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < ALength) {
    const size_t len = AData[pos];
    if (len == 0) break;
    if (pos + 1 + len > ALength) break;
    names.emplace_back(reinterpret_cast<const char*>(AData + pos + 1), len);
    pos += 1 + len;
  }
  return names;
}

// ---- TIdSSLOptions ----

void TIdSSLOptions::SetMethod(TIdSSLVersion AValue) {
  FMethod = AValue;
  // The set follows the method: sslvSSLv23 stands for any version and takes kAllSSLVersions, while
  // another value leaves only its own bit.
  FSSLVersions = AValue == sslvSSLv23 ? kAllSSLVersions : SSLVersionBit(AValue);
}

// Derives the method from the set, the reverse of SetMethod. {sslvTLSv1_2} gives that method;
// {sslvTLSv1_1, sslvTLSv1_2} gives sslvSSLv23 with the set kept; {sslvSSLv23} alone loses its bit
// and becomes kAllSSLVersions. An empty set stays empty, under sslvSSLv23.
void TIdSSLOptions::SetSSLVersions(TIdSSLVersions AValue) {
  FSSLVersions = AValue;
  int count = 0;
  int only = 0;
  for (int v = sslvSSLv2; v <= sslvTLSv1_3; ++v)
    if (AValue & (1u << v)) {
      ++count;
      only = v;
    }
  if (count == 1 && only != sslvSSLv23) {
    FMethod = static_cast<TIdSSLVersion>(only);
    return;
  }
  FMethod = sslvSSLv23;
  if (FSSLVersions & SSLVersionBit(sslvSSLv23)) {
    FSSLVersions = static_cast<TIdSSLVersions>(FSSLVersions & ~SSLVersionBit(sslvSSLv23));
    if (FSSLVersions == 0) FSSLVersions = kAllSSLVersions;
  }
}

// ---- TIdSSLContext ----

TIdSSLContext::TIdSSLContext() {
  kztCheckStartOpenSSL();
}

TIdSSLContext::~TIdSSLContext() {
  if (FContext) F().p_SSL_CTX_free(FContext);
}

// Copies settings only; an OpenSSL context already built keeps its old ones until SetupContext
// runs again.
void TIdSSLContext::ApplyOptions(const TIdSSLOptions& AOptions) {
  Method = AOptions.GetMethod();
  SSLVersions = AOptions.GetSSLVersions();
  Mode = AOptions.Mode;
  RootCertFile = AOptions.RootCertFile;
  CertFile = AOptions.CertFile;
  KeyFile = AOptions.KeyFile;
  DHParamsFile = AOptions.DHParamsFile;
  VerifyDepth = AOptions.VerifyDepth;
  VerifyMode = AOptions.VerifyMode;
  VerifyDirs = AOptions.VerifyDirs;
  CipherList = AOptions.CipherList;
}

TStringList& TIdSSLContext::GetALPNProtocols() {
  if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
  return *FALPNProtocols;
}

void TIdSSLContext::SetALPNProtocols(const TStrings& AValue) {
  if (FALPNProtocols) FALPNProtocols->Assign(AValue);
}

const SSL_METHOD* TIdSSLContext::ChooseMethod() {
  if (Mode == sslmUnassigned) throw EIdOSSLModeNotSet("Mode has not been set.");
  const TkztOpenSSLFunctions& f = F();
  const int gen = LoadedGeneration();
  // From generation 1 on, SSL 2 and 3 are replaced by TLS 1.2 in the member itself; under 1.0 they
  // keep their value and end in EIdOSSLGetMethodError.
  if (gen >= 1 && (Method == sslvSSLv2 || Method == sslvSSLv3)) Method = sslvTLSv1_2;
  using TMethodFn = const SSL_METHOD* (*)();
  // The table holds these entries as void*, so they are cast back before the call. A missing entry
  // gives null, which starts the fallbacks below.
  auto pick = [&](void* AServer, void* AClient, void* ABoth) -> const SSL_METHOD* {
    void* p = Mode == sslmServer ? AServer : (Mode == sslmClient ? AClient : ABoth);
    return p ? reinterpret_cast<TMethodFn>(p)() : nullptr;
  };
  auto tls1 = [&] {
    return pick(f.p_TLSv1_server_method, f.p_TLSv1_client_method, f.p_TLSv1_method);
  };
  const SSL_METHOD* method = nullptr;
  switch (Method) {
    case sslvSSLv23:
      // Any version: the flexible method, with the range applied later.
      if (f.p_TLS_method)
        method = f.p_TLS_method();
      else
        method = pick(f.p_SSLv23_server_method, f.p_SSLv23_client_method, f.p_SSLv23_method);
      break;
    case sslvSSLv2:
    case sslvSSLv3:
      method = nullptr;  // never offered
      break;
    case sslvTLSv1:
      method = tls1();
      break;
    case sslvTLSv1_1:
      method = pick(f.p_TLSv1_1_server_method, f.p_TLSv1_1_client_method, f.p_TLSv1_1_method);
      if (!method) method = tls1();
      break;
    case sslvTLSv1_2:
      method = pick(f.p_TLSv1_2_server_method, f.p_TLSv1_2_client_method, f.p_TLSv1_2_method);
      if (!method) method = tls1();
      break;
    case sslvTLSv1_3:
      method = f.p_TLS_method ? f.p_TLS_method() : tls1();
      break;
  }
  // Libraries that no longer export the version-fixed methods: the
  // flexible one, pinned to the version by the range.
  if (!method && gen >= 1 && Method != sslvSSLv2 && Method != sslvSSLv3 && f.p_TLS_method)
    method = f.p_TLS_method();
  if (!method) throw EIdOSSLGetMethodError("Error getting SSL method.");
  return method;
}

void TIdSSLContext::SetupContext(TIdSSLCtxMode AMode) {
  const TkztOpenSSLFunctions& f = F();
  // A repeated call starts afresh. The member is nulled at once because ChooseMethod can throw,
  // and the destructor would otherwise free the old context a second time.
  if (FContext) {
    f.p_SSL_CTX_free(FContext);
    FContext = nullptr;
  }
  CtxMode = AMode;
  if (Mode == sslmUnassigned) Mode = AMode == sslCtxServer ? sslmServer : sslmClient;
  // Comes before RestrictVersions because it can rewrite Method, from which the version range is
  // worked out.
  const SSL_METHOD* method = ChooseMethod();
  FContext = f.p_SSL_CTX_new(method);
  if (!FContext) throw EIdOSSLCreatingContextError("Error creating SSL context.");
  RestrictVersions();
  f.p_SSL_CTX_ctrl(FContext, kSSL_CTRL_MODE, kSSL_MODE_AUTO_RETRY, nullptr);
  f.p_SSL_CTX_set_default_passwd_cb(FContext, &TIdSSLContext::PasswordCallback);
  // InfoCallback and kztVerifyPeerCallback also reach this object through the pointer, so it must
  // stay valid as long as the context is in use.
  f.p_SSL_CTX_set_default_passwd_cb_userdata(FContext, this);
  f.p_SSL_CTX_set_default_verify_paths(FContext);
  // Needs the password callback and its user data in place, as OpenSSL's file loaders ask through
  // them. If this throws, FContext stays allocated until the next SetupContext or the destructor
  // frees it.
  LoadFiles();
  ApplyPeerSettings();
}

void TIdSSLContext::RestrictVersions() {
  const TkztOpenSSLFunctions& f = F();
  const int gen = LoadedGeneration();
  const bool tls13 = kztIsTLSv1_3Available();
  struct TVersionOption {
    TIdSSLVersion Version;
    uint64_t Option;
    bool Available;
  };
  const TVersionOption versions[] = {
      {sslvSSLv2, kSSL_OP_NO_SSLv2, gen == 0}, {sslvSSLv3, kSSL_OP_NO_SSLv3, true},
      {sslvTLSv1, kSSL_OP_NO_TLSv1, true},     {sslvTLSv1_1, kSSL_OP_NO_TLSv1_1, true},
      {sslvTLSv1_2, kSSL_OP_NO_TLSv1_2, true}, {sslvTLSv1_3, kSSL_OP_NO_TLSv1_3, tls13}};
  for (const auto& v : versions) {
    // An option the loaded library does not know is left alone: SSL 2 counts for generation 0
    // only, TLS 1.3 only when kztIsTLSv1_3Available says so.
    if (!v.Available) continue;
    // SSL 2 and 3 are never switched on, whatever the set says.
    if (v.Version == sslvSSLv2 || v.Version == sslvSSLv3 ||
        !(SSLVersions & SSLVersionBit(v.Version)))
      SetContextOptions(FContext, v.Option);
    else if (Method == sslvSSLv23)
      ClearContextOptions(FContext, v.Option);
  }
  // Both stay 0 under 1.0, where the option bits alone decide.
  FMinProto = FMaxProto = 0;
  if (gen >= 1) {
    if (Method == sslvTLSv1_3 || (SSLVersions & SSLVersionBit(sslvTLSv1_3)) ||
        (SSLVersions & SSLVersionBit(sslvTLSv1_2)))
      FMinProto = 0x303;
    else if (SSLVersions & SSLVersionBit(sslvTLSv1_1))
      FMinProto = 0x302;
    else
      FMinProto = 0x301;
    // 0x1010100F is the version number of 1.1.1, the first release with TLS 1.3; a loaded 1.1.0
    // stops at 0x303.
    FMaxProto = OpenSSLLibraryVersion.load() >= 0x1010100FUL ? 0x304 : 0x303;
    // A single fixed version on the flexible method keeps to that version.
    if (Method == sslvTLSv1) FMaxProto = 0x301;
    if (Method == sslvTLSv1_1) FMaxProto = 0x302;
    if (Method == sslvTLSv1_2) FMaxProto = 0x303;
    // Keeps the range from turning inside out: Method sslvTLSv1 with sslvTLSv1_2 in SSLVersions
    // gives 0x303 to 0x301, and both become 0x301.
    if (FMaxProto < FMinProto) FMinProto = FMaxProto;
    f.p_SSL_CTX_ctrl(FContext, kSSL_CTRL_SET_MIN_PROTO_VERSION, FMinProto, nullptr);
    f.p_SSL_CTX_ctrl(FContext, kSSL_CTRL_SET_MAX_PROTO_VERSION, FMaxProto, nullptr);
  }
}

// Empty names are skipped. The certificate must go in before the key, because LoadKey ends by
// checking the two against each other; a KeyFile without a CertFile therefore fails.
void TIdSSLContext::LoadFiles() {
  if ((!RootCertFile.empty() || !VerifyDirs.empty()) && !LoadRootCert())
    throw EIdOSSLLoadingRootCertError("Could not load root certificate." +
                                      ("\n" + kztGetOpenSSLErrorText()));
  if (!CertFile.empty() && !LoadCert())
    throw EIdOSSLLoadingCertError("Could not load certificate." +
                                  ("\n" + kztGetOpenSSLErrorText()));
  if (!KeyFile.empty() && !LoadKey())
    throw EIdOSSLLoadingKeyError("Could not load key, check password." +
                                 ("\n" + kztGetOpenSSLErrorText()));
  if (!DHParamsFile.empty() && !LoadDHParams())
    throw EIdOSSLLoadingDHParamsError("Could not load DH Parameters.");
}

void TIdSSLContext::ApplyPeerSettings() {
  const TkztOpenSSLFunctions& f = F();
  if (StatusInfoOn && f.p_SSL_CTX_set_info_callback)
    f.p_SSL_CTX_set_info_callback(FContext, &InfoCallback);
  if (!CipherList.empty() && f.p_SSL_CTX_set_cipher_list(FContext, CipherList.c_str()) != 1)
    throw EIdOSSLSettingCipherError("SetCipher failed.");
  if (VerifyMode != 0) {
    f.p_SSL_CTX_set_verify(FContext, VerifyMode, &kztVerifyPeerCallback);
    // 0 sets no limit, as the verify callback reads it; OpenSSL's own 0
    // would refuse every chain through an intermediate CA.
    if (VerifyDepth > 0) f.p_SSL_CTX_set_verify_depth(FContext, VerifyDepth);
  }
  // OpenSSL will not resume sessions on a server that verifies clients unless a session id context
  // is set. It copies the bytes of SessionId.
  if (CtxMode == sslCtxServer)
    f.p_SSL_CTX_set_session_id_context(FContext, reinterpret_cast<const unsigned char*>(&SessionId),
                                       sizeof SessionId);
  if (!RootCertFile.empty() && CtxMode == sslCtxServer) {
    // These names are sent to clients when a certificate is asked for. The context takes ownership
    // of the list, so it is not freed here; a null result is passed over without an error.
    if (STACK_OF(X509_NAME)* names = f.p_SSL_load_client_CA_file(RootCertFile.c_str()))
      f.p_SSL_CTX_set_client_CA_list(FContext, names);
  }
  if (CtxMode == sslCtxClient)
    ApplyALPNProtocols();
  else if (f.p_SSL_CTX_set_alpn_select_cb)
    f.p_SSL_CTX_set_alpn_select_cb(FContext, &ALPNSelectCallback, this);
}

void TIdSSLContext::ApplyALPNProtocols() {
  if (!FContext || !HasALPNProtocols()) return;
  const TIdBytes list = kztALPNWireList(*FALPNProtocols);
  if (list.empty()) return;
  // SSL_CTX_set_alpn_protos returns 0 on success, unlike SSL_CTX_set_cipher_list above. It copies
  // the bytes, so the local list may go out of scope.
  if (!F().p_SSL_CTX_set_alpn_protos ||
      F().p_SSL_CTX_set_alpn_protos(FContext, list.data(), static_cast<unsigned>(list.size())) != 0)
    throw Exception("Error Updating ALPN Protocols");
}

}  // namespace kzt
