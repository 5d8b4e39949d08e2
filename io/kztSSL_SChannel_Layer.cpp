// The security layer's start and stop, and a channel's close, free and
// queries (ALPN result, connection parameters, buffered bytes).
#include "io/kztSSL_SChannel.h"
#include "io/kztSSL_SChannel_Calls.h"

#include <mutex>

namespace kzt {

using namespace schannel;

// ---- SSPI -------------------------------------------------------------------------

namespace {
std::mutex GSSPILock;  // guards GTable, GMyStore
// Doubles as the started flag: non-null from a successful start until the next stop.
SecurityFunctionTableW* GTable = nullptr;
HCERTSTORE GMyStore = nullptr;
}  // namespace

// Once the table is set, further calls return true without loading anything again. A failed step
// returns false with its reason in kztSSLErrorText and leaves both globals null, so a later call
// starts over from the first step.
bool kztSSLStartSSPI() {
  kztSSLErrorCode = 0;
  std::lock_guard<std::mutex> lock(GSSPILock);
  if (GTable) return true;
  try {
    kztSSPILoadLibraries();
  } catch (const Exception& e) {
    kztSSLErrorText = e.Message;
    return false;
  }
  auto init = reinterpret_cast<SecurityFunctionTableW* (*)()>(
      kztSecur32GetProcAddress("InitSecurityInterfaceW"));
  if (!init) {
    kztSSLErrorText = "InitSecurityInterface() not found";
    return false;
  }
  SecurityFunctionTableW* table = init();
  if (!table) {
    kztSSLErrorText = "InitSecurityInterface() returns nil";
    return false;
  }
  if (kztCertStoreRoot().empty()) {
    kztSSLErrorText = kztCertStoreRootError;
    return false;
  }
  HCERTSTORE my = CertOpenSystemStoreW(0, "MY");
  if (!my) {
    kztSSLErrorText = "CertOpenSystemStore(0, 'MY') returns 0";
    return false;
  }
  // Stored last and under one lock, so no other thread can see the table without its certificate
  // store.
  GMyStore = my;
  GTable = table;
  return true;
}

void kztSSLStopSSPI() {
  std::lock_guard<std::mutex> lock(GSSPILock);
  GTable = nullptr;
  // Flag 0 only drops this reference: duplicates handed out by MyStore stay valid until their
  // holders close them.
  if (GMyStore) CertCloseStore(GMyStore, 0);
  GMyStore = nullptr;
  // Other channels may still run on the library: it goes only when nothing
  // of the layer is alive.
  kztSSPIUnloadLibraries();
}

bool kztSSPIStarted() {
  std::lock_guard<std::mutex> lock(GSSPILock);
  return GTable != nullptr;
}

SecurityFunctionTableW* kztSSPITable() {
  std::lock_guard<std::mutex> lock(GSSPILock);
  return GTable;
}

// Hands out a counted duplicate, which the caller must close itself; a stop in the meantime does
// not invalidate it. Null before the start.
HCERTSTORE schannel::MyStore() {
  std::lock_guard<std::mutex> lock(GSSPILock);
  return GMyStore ? CertDuplicateStore(GMyStore) : nullptr;
}

// The Init bits tell which handles exist, so a channel whose setup stopped halfway can be closed
// too. Clearing them along with the certificate makes a second close harmless. The TSSLInfo itself
// stays allocated; kztSSLFree deletes it.
void kztSSLClose(TSSLInfo* AInfo) {
  if (!AInfo) return;
  SecurityFunctionTableW* t = AInfo->Table;
  if (t) {
    if (AInfo->Init & iCredentials) t->FreeCredentialsHandle(&AInfo->CredentialsHandle);
    if (AInfo->Init & iContext) t->DeleteSecurityContext(&AInfo->Context);
  }
  AInfo->Init = 0;
  if (AInfo->ClientCertificate) CertFreeCertificateContext(AInfo->ClientCertificate);
  AInfo->ClientCertificate = nullptr;
  AInfo->ConnectionInfo.reset();
}

int kztSSLFree(TSSLInfo* AInfo) {
  if (!AInfo) return 0;
  kztSSLClose(AInfo);
  delete AInfo;
  return 0;
}

// Asks the context afresh at each call and keeps the raw answer in alpn_result. An empty string
// means either a failed query, with Error and kztSSLErrorText set, or no protocol agreed.
std::string kztSSLGetALPNProtocol(TSSLInfo* AInfo) {
  if (!AInfo) return {};
  AInfo->alpn_result = TSecPkgContext_ApplicationProtocol{};
  SECURITY_STATUS s = T(AInfo).QueryContextAttributesW(
      &AInfo->Context, SECPKG_ATTR_APPLICATION_PROTOCOL, &AInfo->alpn_result);
  AInfo->Error = static_cast<uint32_t>(s);
  if (s != SEC_E_OK) {
    kztSSLErrorText = "QueryContextAttributes(SECPKG_ATTR_APPLICATION_PROTOCOL) returns " +
                      kztSSLHex8(static_cast<uint32_t>(s));
    return {};
  }
  // A query can succeed without a negotiated protocol, so both fields must match before the id is
  // used. The id is taken by its size, not up to a terminator.
  if (AInfo->alpn_result.ProtoNegoStatus == 1 && AInfo->alpn_result.ProtoNegoExt == 2)
    return std::string(reinterpret_cast<const char*>(AInfo->alpn_result.ProtocolId),
                       AInfo->alpn_result.ProtocolIdSize);
  return {};
}

// Queried once, then served from the channel. The result belongs to AInfo: kztSSLClose frees it,
// so callers must not delete it or keep it past the close. A failed query is not remembered, and
// the next call tries again.
TkztSChannelConnectionInfo* kztSSLGetConnectionInfo(TSSLInfo* AInfo) {
  if (!AInfo) return nullptr;
  if (AInfo->ConnectionInfo) return AInfo->ConnectionInfo.get();
  TSecPkgContext_ConnectionInfo v{};
  if (T(AInfo).QueryContextAttributesW(&AInfo->Context, SECPKG_ATTR_CONNECTION_INFO, &v) !=
      SEC_E_OK)
    return nullptr;
  auto info = std::make_unique<TkztSChannelConnectionInfo>();
  info->SetProtocol(v.dwProtocol);
  info->SetCipher(v.aiCipher);
  info->CiperStrength = v.dwCipherStrength;
  info->SetHash(v.aiHash);
  info->HashStrength = v.dwHashStrength;
  info->SetExchange(v.aiExch);
  info->ExchangeStrength = v.dwExchStrength;
  AInfo->ConnectionInfo = std::move(info);
  return AInfo->ConnectionInfo.get();
}

void kztSSLSetCredentialsCallback(TSSLInfo* AInfo, TkztSSLCredentialsCallback ACallback,
                                  void* AUserData) {
  if (!AInfo) return;
  AInfo->CredentialsCallBack = ACallback;
  AInfo->UserData = AUserData;
}

// Counts plaintext already decrypted but not yet read; kztSSLBuffered counts the received bytes
// still waiting for decryption.
int32_t kztSSLPending(TSSLInfo* AInfo) {
  return AInfo ? AInfo->DataCount - AInfo->DataStart : 0;
}

bool kztSSLHasBufferedRecord(TSSLInfo* AInfo) {
  if (!AInfo) return false;
  if (AInfo->DataCount - AInfo->DataStart > 0) return true;
  // A TLS record starts with a 5-byte header whose last two bytes hold the body length, high byte
  // first. With h[3] = 1 and h[4] = 44 the body is 300 bytes, so 305 must be buffered before the
  // record is whole.
  if (AInfo->RecvCount < 5) return false;
  const uint8_t* h = AInfo->RecvBuffer.data();
  return AInfo->RecvCount >= 5 + (int32_t(h[3]) << 8 | h[4]);
}

int32_t kztSSLBuffered(TSSLInfo* AInfo) {
  return AInfo ? AInfo->RecvCount : 0;
}

}  // namespace kzt
