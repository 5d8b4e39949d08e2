#include "io/kztSSL_SChannel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/SysUtils.h"
#include "platform/net/IdSocketHandle.h"

namespace kzt {

thread_local std::string kztSSLErrorText;
thread_local uint32_t kztSSLErrorCode = 0;
thread_local uint32_t kztSSLCertStatus = 0;

// ---- Certificate settings ---------------------------------------------------

void TkztSChannelCertificate::Assign(const TkztSChannelCertificate& ASource) {
  CertFilePassword = ASource.CertFilePassword;
  CertHash = ASource.CertHash;
  CertFile = ASource.CertFile;
  CertStoreName = ASource.CertStoreName;
  CertStorePath = ASource.CertStorePath;
  VerifyCertificate = ASource.VerifyCertificate;
}

std::string kztSSLCertStoreName(TkztSChannelCertStoreName AName) {
  switch (AName) {
    case scsnMY:
      return "MY";
    case scsnRoot:
      return "Root";
    case scsnTrust:
      return "Trust";
    case scsnCA:
      return "CA";
  }
  return "MY";
}

uint32_t kztSSLCertStoreLocation(TkztSChannelCertStorePath APath) {
  switch (APath) {
    case scspStoreCurrentUser:
      return CERT_SYSTEM_STORE_CURRENT_USER;
    case scspStoreLocalMachine:
      return CERT_SYSTEM_STORE_LOCAL_MACHINE;
  }
  return 0;
}

void TkztSChannelStream::SetSize(int32_t ASize) {
  FData.clear();
  if (ASize > 0) FData.resize(static_cast<size_t>(ASize));
}

void TkztSChannelStream::LoadFromStream(TStream& AStream) {
  const int64_t rest = AStream.GetSize() - AStream.GetPosition();
  SetSize(rest > 0 ? static_cast<int32_t>(rest) : 0);
  if (rest > 0) AStream.ReadBuffer(FData.data(), static_cast<size_t>(rest));
}

void TkztSChannelStream::LoadFromFile(const std::string& AFileName) {
  std::ifstream in(AFileName, std::ios::binary);
  if (!in) throw EFOpenError("Cannot open file \"" + AFileName + "\". " + std::strerror(errno));
  FData.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- Algorithms and connection parameters ---------------------------------------

const TkztSChannelAlgorithm kztSChannelAlgorithms[50] = {
    {"CALG_3DES", 0x6603},
    {"CALG_3DES_112", 0x6609},
    {"CALG_AES", 0x6611},
    {"CALG_AES_128", 0x660E},
    {"CALG_AES_192", 0x660F},
    {"CALG_AES_256", 0x6610},
    {"CALG_AGREEDKEY_ANY", 0xAA03},
    {"CALG_CYLINK_MEK", 0x660C},
    {"CALG_DES", 0x6601},
    {"CALG_DESX", 0x6604},
    {"CALG_DH_EPHEM", 0xAA02},
    {"CALG_DH_SF", 0xAA01},
    {"CALG_DSS_SIGN", 0x2200},
    {"CALG_ECDH", 0xAA05},
    {"CALG_ECDH_EPHEM", 0xAE06},
    {"CALG_ECDSA", 0x2203},
    {"CALG_ECMQV", 0xA001},
    {"CALG_HASH_REPLACE_OWF", 0x800B},
    {"CALG_HUGHES_MD5", 0xA003},
    {"CALG_HMAC", 0x8009},
    {"CALG_KEA_KEYX", 0xAA04},
    {"CALG_MAC", 0x8005},
    {"CALG_MD2", 0x8001},
    {"CALG_MD4", 0x8002},
    {"CALG_MD5", 0x8003},
    {"CALG_NO_SIGN", 0x2000},
    {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF},
    {"CALG_OID_INFO_PARAMETERS", 0xFFFFFFFE},
    {"CALG_PCT1_MASTER", 0x4C04},
    {"CALG_RC2", 0x6602},
    {"CALG_RC4", 0x6801},
    {"CALG_RC5", 0x660D},
    {"CALG_RSA_KEYX", 0xA400},
    {"CALG_RSA_SIGN", 0x2400},
    {"CALG_SCHANNEL_ENC_KEY", 0x4C07},
    {"CALG_SCHANNEL_MAC_KEY", 0x4C03},
    {"CALG_SCHANNEL_MASTER_HASH", 0x4C02},
    {"CALG_SEAL", 0x6802},
    {"CALG_SHA", 0x8004},
    {"CALG_SHA1", 0x8004},
    {"CALG_SHA_256", 0x800C},
    {"CALG_SHA_384", 0x800D},
    {"CALG_SHA_512", 0x800E},
    {"CALG_SKIPJACK", 0x660A},
    {"CALG_SSL2_MASTER", 0x4C05},
    {"CALG_SSL3_MASTER", 0x4C01},
    {"CALG_SSL3_SHAMD5", 0x8008},
    {"CALG_TEK", 0x660B},
    {"CALG_TLS1_MASTER", 0x4C06},
    {"CALG_TLS1PRF", 0x800A},
};

ALG_ID kztSSLCipherId(const std::string& AName) {
  for (const auto& a : kztSChannelAlgorithms)
    if (AName == a.Name) return a.Value;
  return 0;
}

std::string kztSSLCipherName(ALG_ID AValue) {
  for (const auto& a : kztSChannelAlgorithms)
    if (a.Value == AValue) return a.Name;
  return {};
}

void TkztSChannelConnectionInfo::SetProtocol(uint32_t AValue) {
  switch (AValue) {
    case 0x80:
      Protocol = tls1_0;
      break;
    case 0x200:
      Protocol = tls1_1;
      break;
    case 0x800:
      Protocol = tls1_2;
      break;
    case 0x2000:
      Protocol = tls1_3;
      break;
    default:
      Protocol = tlsUndefined;
  }
}

void TkztSChannelConnectionInfo::SetCipher(ALG_ID AValue) {
  CipherId = AValue;
  Cipher = kztSSLCipherName(AValue);
}

void TkztSChannelConnectionInfo::SetHash(ALG_ID AValue) {
  HashId = AValue;
  Hash = kztSSLCipherName(AValue);
}

void TkztSChannelConnectionInfo::SetExchange(ALG_ID AValue) {
  ExchangeId = AValue;
  Exchange = kztSSLCipherName(AValue);
}

// ---- Windows version ------------------------------------------------------------

namespace {
std::atomic<int> GLegacyOverride{-1};
std::once_flag GLegacyOnce;
bool GLegacy = false;
}  // namespace

bool kztIsLegacyWindowsVersion(uint32_t AMajor, uint32_t ABuild) {
  return AMajor < 10 || (AMajor == 10 && ABuild < 20348);
}

void kztSetLegacyWindowsOverride(int AValue) {
  GLegacyOverride.store(AValue);
}

bool kztIsLegacyWindows() {
  const int forced = GLegacyOverride.load();
  if (forced >= 0) return forced == 1;
  std::call_once(GLegacyOnce, [] {
    // The kernel's file version can only be read on Windows; elsewhere the
    // version is unknown, which counts as newer.
    const char* windir = std::getenv("windir");
    (void)windir;
    GLegacy = false;
  });
  return GLegacy;
}

std::string kztSSLHex8(uint32_t AValue) {
  return Format("%08X", AValue);
}

// ---- SSPI -------------------------------------------------------------------------

namespace {
std::mutex GSSPILock;  // guards GTable, GMyStore
SecurityFunctionTableW* GTable = nullptr;
HCERTSTORE GMyStore = nullptr;
}  // namespace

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
  GMyStore = my;
  GTable = table;
  return true;
}

void kztSSLStopSSPI() {
  std::lock_guard<std::mutex> lock(GSSPILock);
  GTable = nullptr;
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

namespace {

// A reference of its own on the module's "MY" store, so a stop meanwhile
// does not pull it away.
HCERTSTORE MyStore() {
  std::lock_guard<std::mutex> lock(GSSPILock);
  return GMyStore ? CertDuplicateStore(GMyStore) : nullptr;
}

// The function table the channel started with: it stays valid for the
// channel's life even when SSPI is stopped meanwhile.
SecurityFunctionTableW& T(TSSLInfo* AInfo) {
  return *AInfo->Table;
}

// ---- Socket ----------------------------------------------------------------------

int ReceiveRaw(TSSLInfo* AInfo, uint8_t* ABuffer, size_t ALength, int& AErrno) {
  for (;;) {
    ssize_t n;
    if (AInfo->Binding) {
      TIdSocketUse use(*AInfo->Binding);
      if (!use) {
        AErrno = EBADF;
        return 0;  // closed here: the stream has ended for the reader
      }
      n = ::recv(AInfo->Binding->Handle(), ABuffer, ALength, 0);
    } else {
      n = ::recv(AInfo->Socket, ABuffer, ALength, 0);
    }
    AErrno = n < 0 ? errno : 0;
    // An interrupted receive is retried: it is not the peer's close.
    if (n < 0 && AErrno == EINTR) continue;
    return static_cast<int>(n);
  }
}

int SendRaw(TSSLInfo* AInfo, const uint8_t* AData, size_t ALength, int& AErrno) {
  for (;;) {
    ssize_t n;
    if (AInfo->Binding) {
      TIdSocketUse use(*AInfo->Binding);
      if (!use) {
        AErrno = EBADF;
        return -1;
      }
      n = ::send(AInfo->Binding->Handle(), AData, ALength, MSG_NOSIGNAL);
    } else {
      n = ::send(AInfo->Socket, AData, ALength, MSG_NOSIGNAL);
    }
    AErrno = n < 0 ? errno : 0;
    if (n < 0 && AErrno == EINTR) continue;
    return static_cast<int>(n);
  }
}

// Waits for input up to the handshake's deadline; false when it passed.
// A close from another thread shuts the socket down, which ends the wait.
bool WaitForHandshakeInput(TSSLInfo* AInfo) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          AInfo->HandshakeDeadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    int r;
    if (AInfo->Binding) {
      TIdSocketUse use(*AInfo->Binding);
      if (!use) return true;  // closed here: the receive reports it
      pollfd p{AInfo->Binding->Handle(), POLLIN, 0};
      r = ::poll(&p, 1, static_cast<int>(left));
    } else {
      pollfd p{AInfo->Socket, POLLIN, 0};
      r = ::poll(&p, 1, static_cast<int>(left));
    }
    if (r > 0 || (r < 0 && errno != EINTR)) return true;
  }
}

int kztSSLReceive(TSSLInfo* AInfo, bool AMayWait = true) {
  if (!AMayWait) {
    pollfd p{AInfo->Binding ? AInfo->Binding->Handle() : AInfo->Socket, POLLIN, 0};
    if (p.fd >= 0 && ::poll(&p, 1, 0) == 0) return kztSSLWouldBlock;
  } else if (AInfo->HandshakeBounded && !WaitForHandshakeInput(AInfo)) {
    kztSSLErrorCode = 0;
    kztSSLErrorText = "The TLS handshake timed out.";
    return -1;
  }
  const size_t room = AInfo->RecvBuffer.size() - static_cast<size_t>(AInfo->RecvCount);
  if (room == 0) {
    kztSSLErrorCode = 0;
    kztSSLErrorText = "recv: the receive buffer is full";
    return -1;
  }
  int err = 0;
  int n = ReceiveRaw(AInfo, AInfo->RecvBuffer.data() + AInfo->RecvCount, room, err);
  if (n > 0) {
    AInfo->RecvCount += n;
    return n;
  }
  AInfo->Error = static_cast<uint32_t>(err);
  kztSSLErrorCode = 0;
  kztSSLErrorText = "recv returns " + kztSSLHex8(static_cast<uint32_t>(err));
  return n;
}

}  // namespace

namespace {

int kztSSLSendData(TSSLInfo* AInfo, const uint8_t* ABuffer, int32_t ALength) {
  int32_t total = 0;
  while (total < ALength) {
    int err = 0;
    int n = SendRaw(AInfo, ABuffer + total, static_cast<size_t>(ALength - total), err);
    if (n <= 0) {
      kztSSLErrorCode = 0;
      kztSSLErrorText = "send returns " + std::to_string(err);
      return n;
    }
    total += n;
  }
  return total;
}

bool kztSSLSendToken(TSSLInfo* AInfo, SecBuffer& AOut) {
  bool ok = true;
  if (AOut.cbBuffer > 0 && AOut.pvBuffer)
    ok = kztSSLSendData(AInfo, static_cast<const uint8_t*>(AOut.pvBuffer),
                        static_cast<int32_t>(AOut.cbBuffer)) > 0;
  if (AOut.pvBuffer) T(AInfo).FreeContextBuffer(AOut.pvBuffer);
  AOut.pvBuffer = nullptr;
  AOut.cbBuffer = 0;
  return ok;
}

SECURITY_STATUS AcquireCredentials(TSSLInfo* AInfo, CredHandle& AHandle) {
  return T(AInfo).AcquireCredentialsHandleW(nullptr, "Microsoft Unified Security Protocol Provider",
                                            SECPKG_CRED_OUTBOUND, nullptr, AInfo->CredentialsPtr,
                                            nullptr, nullptr, &AHandle, nullptr);
}

// Attaches ACert to the credentials (both records) and acquires them again;
// the new handle replaces the old one only on success.
bool AttachAndReacquire(TSSLInfo* AInfo, PCCERT_CONTEXT ACert) {
  if (AInfo->ClientCertificate) CertFreeCertificateContext(AInfo->ClientCertificate);
  AInfo->ClientCertificate = CertDuplicateCertificateContext(ACert);
  AInfo->CredentialsLegacy.cCreds = 1;
  AInfo->CredentialsLegacy.paCred = &AInfo->ClientCertificate;
  AInfo->Credentials.cCreds = 1;
  AInfo->Credentials.paCred = &AInfo->ClientCertificate;
  CredHandle fresh{};
  if (AcquireCredentials(AInfo, fresh) != SEC_E_OK) return false;
  T(AInfo).FreeCredentialsHandle(&AInfo->CredentialsHandle);
  AInfo->CredentialsHandle = fresh;
  return true;
}

bool kztSSLQueryStreamSizes(TSSLInfo* AInfo) {
  SECURITY_STATUS s = T(AInfo).QueryContextAttributesW(&AInfo->Context, SECPKG_ATTR_STREAM_SIZES,
                                                       &AInfo->BuffSizes);
  if (s != SEC_E_OK) {
    kztSSLErrorCode = AInfo->Error;
    kztSSLErrorText = "QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns " +
                      kztSSLHex8(static_cast<uint32_t>(s));
    return false;
  }
  const size_t size = size_t(AInfo->BuffSizes.cbHeader) + AInfo->BuffSizes.cbMaximumMessage +
                      AInfo->BuffSizes.cbTrailer;
  AInfo->RecvBuffer.resize(std::max(size, static_cast<size_t>(AInfo->RecvCount)));
  AInfo->SendBuffer.resize(size);
  AInfo->DataCount = 0;
  AInfo->DataStart = 0;
  return true;
}

}  // namespace

// ---- ALPN --------------------------------------------------------------------------

bool kztSSLBuildALPNBuffer(const TStrings* AProtocols, std::vector<uint8_t>& ABuffer) {
  ABuffer.clear();
  if (!AProtocols || AProtocols->Count() == 0) return true;
  std::vector<uint8_t> list;
  for (int i = 0; i < AProtocols->Count(); ++i) {
    const std::string& p = (*AProtocols)[i];
    if (p.empty()) continue;
    if (p.size() > 255) return false;
    list.push_back(static_cast<uint8_t>(p.size()));
    list.insert(list.end(), p.begin(), p.end());
  }
  // The fixed 128-byte buffer holds 118 bytes of names; a longer list is
  // refused rather than written past it.
  if (list.size() > kztALPNListMax) return false;
  if (list.empty()) return true;
  const uint32_t l = static_cast<uint32_t>(list.size());
  ABuffer.assign(128, 0);
  const uint32_t total = l + 6;
  std::memcpy(ABuffer.data(), &total, 4);  // little-endian on every supported target
  const uint32_t ext = 2;
  std::memcpy(ABuffer.data() + 4, &ext, 4);
  ABuffer[8] = static_cast<uint8_t>(l & 0xFF);
  ABuffer[9] = static_cast<uint8_t>(l >> 8);
  std::memcpy(ABuffer.data() + 10, list.data(), list.size());
  ABuffer.resize(10 + l);
  return true;
}

// ---- The channel -------------------------------------------------------------------

int kztSSLHandshakeLoop(TSSLInfo* AInfo, bool ARead) {
  bool read = ARead;
  for (int round = 0; round < kztSSLHandshakeMaxRounds; ++round) {
    if (read) {
      int n = kztSSLReceive(AInfo);
      if (n == 0) {
        kztSSLErrorCode = 0;
        kztSSLErrorText = "The server closed the connection during the TLS handshake.";
        return -1;
      }
      if (n < 0) return n;
      read = false;
    }
    SecBuffer inBuffers[2] = {
        {static_cast<uint32_t>(AInfo->RecvCount), SECBUFFER_TOKEN, AInfo->RecvBuffer.data()},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in{SECBUFFER_VERSION, 2, inBuffers};
    SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuffer};
    uint32_t attrs = 0;
    SECURITY_STATUS s = T(AInfo).InitializeSecurityContextW(
        &AInfo->CredentialsHandle, &AInfo->Context, nullptr, ISC_REQ_FLAGS_CLIENT, 0,
        SECURITY_NATIVE_DREP, &in, 0, nullptr, &out, &attrs, nullptr);
    if (!kztSSLSendToken(AInfo, outBuffer)) return -1;
    if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
      const uint32_t n = inBuffers[1].cbBuffer;
      std::memmove(AInfo->RecvBuffer.data(),
                   AInfo->RecvBuffer.data() + AInfo->RecvCount - static_cast<int32_t>(n), n);
      AInfo->RecvCount = static_cast<int32_t>(n);
    } else if (s != SEC_E_INCOMPLETE_MESSAGE) {
      AInfo->RecvCount = 0;
    }
    if (s == SEC_E_INCOMPLETE_MESSAGE || s == SEC_I_CONTINUE_NEEDED) {
      read = true;
      continue;
    }
    if (s == SEC_I_INCOMPLETE_CREDENTIALS) {
      if (!AInfo->CertHash.empty()) {
        if (!kztSSLUseCertificateByHash(AInfo)) return -1;
      } else if (!AInfo->CertFile.empty()) {
        if (!kztSSLUseCertificateFromPFX(AInfo, AInfo->CertFile, AInfo->CertFilePassword))
          return -1;
      } else {
        kztSSLUseCertificateByIssuers(AInfo);  // its result does not stop the handshake
      }
      continue;
    }
    if (s < 0) {
      kztSSLErrorCode = AInfo->Error;
      kztSSLErrorText = "InitializeSecurityContext returns " + kztSSLHex8(static_cast<uint32_t>(s));
      return -1;
    }
    if (s == SEC_E_OK) return 0;
  }
  kztSSLErrorCode = 0;
  kztSSLErrorText = "InitializeSecurityContext: the handshake took more than " +
                    std::to_string(kztSSLHandshakeMaxRounds) + " rounds";
  return -1;
}

bool kztSSLConnect(TSSLInfo* AInfo) {
  if (kztIsLegacyWindows()) {
    AInfo->CredentialsLegacy = SCHANNEL_CRED{};
    SCHANNEL_CRED& c = AInfo->CredentialsLegacy;
    c.dwVersion = SCHANNEL_CRED_VERSION;
    switch (AInfo->Version) {
      case tlsUndefined:
        c.grbitEnabledProtocols = 0xFF0;
        break;
      case tls1_0:
        c.grbitEnabledProtocols = 0xF0;
        break;
      case tls1_1:
        c.grbitEnabledProtocols = 0x300;
        break;
      case tls1_2:
      case tls1_3:
        c.grbitEnabledProtocols = 0xC00;
        break;
    }
    c.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    AInfo->Algorithms.clear();
    if (!AInfo->CipherList.empty()) {
      TStringList names;
      names.Delimiter = ':';
      names.StrictDelimiter = true;
      names.SetDelimitedText(AInfo->CipherList);
      for (int i = 0; i < names.Count(); ++i)
        if (ALG_ID id = kztSSLCipherId(names[i])) AInfo->Algorithms.push_back(id);
      if (!AInfo->Algorithms.empty()) {
        c.palgSupportedAlgs = AInfo->Algorithms.data();
        c.cSupportedAlgs = static_cast<uint32_t>(AInfo->Algorithms.size());
      }
    }
    AInfo->CredentialsPtr = &AInfo->CredentialsLegacy;
  } else {
    AInfo->Credentials = SCH_CREDENTIALS{};
    AInfo->Credentials.dwVersion = SCH_CREDENTIALS_VERSION;
    AInfo->Credentials.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    AInfo->TlsParameters = TLS_PARAMETERS{};
    AInfo->TlsParameters.dwFlags = 0x18;
    AInfo->Credentials.cTlsParameters = 1;
    AInfo->Credentials.pTlsParameters = &AInfo->TlsParameters;
    AInfo->CredentialsPtr = &AInfo->Credentials;
  }
  SECURITY_STATUS s = AcquireCredentials(AInfo, AInfo->CredentialsHandle);
  if (s != SEC_E_OK) {
    kztSSLErrorCode = static_cast<uint32_t>(s);
    kztSSLErrorText = "AcquireCredentialsHandle returns " + kztSSLHex8(static_cast<uint32_t>(s));
    return false;
  }
  AInfo->Init = iCredentials;

  std::vector<uint8_t> alpn;
  if (!kztSSLBuildALPNBuffer(AInfo->ALPNProtocols, alpn)) {
    kztSSLErrorCode = 0;
    kztSSLErrorText =
        "The ALPN protocol list is longer than " + std::to_string(kztALPNListMax) + " bytes.";
    return false;
  }
  SecBuffer alpnBuffer{static_cast<uint32_t>(alpn.size()), SECBUFFER_APPLICATION_PROTOCOLS,
                       alpn.data()};
  SecBufferDesc alpnDesc{SECBUFFER_VERSION, alpn.empty() ? 0u : 1u,
                         alpn.empty() ? nullptr : &alpnBuffer};
  SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuffer};
  uint32_t attrs = 0;
  s = T(AInfo).InitializeSecurityContextW(
      &AInfo->CredentialsHandle, nullptr, AInfo->Servername.c_str(), ISC_REQ_FLAGS_CLIENT, 0,
      SECURITY_NATIVE_DREP, &alpnDesc, 0, &AInfo->Context, &out, &attrs, nullptr);
  if (AInfo->Context.dwLower) AInfo->Init |= iContext;
  if (s != SEC_I_CONTINUE_NEEDED) {
    if (outBuffer.pvBuffer) T(AInfo).FreeContextBuffer(outBuffer.pvBuffer);
    kztSSLErrorCode = static_cast<uint32_t>(s);
    kztSSLErrorText =
        "First call to InitializeSecurityContext returns " + kztSSLHex8(static_cast<uint32_t>(s));
    return false;
  }
  AInfo->Init |= iContext;
  if (!kztSSLSendToken(AInfo, outBuffer)) return false;
  AInfo->RecvBuffer.assign(65536, 0);
  AInfo->RecvCount = 0;
  const int loop = kztSSLHandshakeLoop(AInfo, true);
  // A later renegotiation runs within the reader's own bounds.
  AInfo->HandshakeBounded = false;
  if (loop < 0) return false;
  if (AInfo->CertVerify && !kztSSLVerifyServerCertificate(AInfo)) return false;
  return kztSSLQueryStreamSizes(AInfo);
}

TSSLInfo* kztSSLInit(int ASocket, const TkztSChannelCertificate& ACertificate,
                     const std::string& AServerName, const std::string& ACipherList,
                     const TStrings* AALPNProtocols, TwsTLSVersions AVersion,
                     TIdSocketHandle* ABinding, int AHandshakeTimeoutMS) {
  kztSSLCertStatus = 0;
  kztSSLErrorCode = 0;
  kztSSLErrorText.clear();
  if (!kztSSLStartSSPI()) return nullptr;
  auto info = std::make_unique<TSSLInfo>();
  info->Table = kztSSPITable();
  info->Socket = ASocket;
  info->Binding = ABinding;
  if (AHandshakeTimeoutMS > 0) {
    info->HandshakeBounded = true;
    info->HandshakeDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(AHandshakeTimeoutMS);
  }
  info->Servername = AServerName;
  info->Version = AVersion;
  info->ALPNProtocols = AALPNProtocols;
  info->CertVerify = ACertificate.VerifyCertificate;
  info->CertHash = ACertificate.CertHash;
  info->CertFile = ACertificate.CertFile;
  info->CertFilePassword = ACertificate.CertFilePassword;
  info->CertStorePath = ACertificate.CertStorePath;
  info->CertStoreName = ACertificate.CertStoreName;
  info->CipherList = ACipherList;
  bool ok;
  try {
    ok = kztSSLConnect(info.get());
  } catch (...) {
    kztSSLClose(info.get());
    throw;
  }
  if (!ok) {
    kztSSLClose(info.get());
    if (kztSSLErrorCode == static_cast<uint32_t>(SEC_E_ILLEGAL_MESSAGE) ||
        kztSSLErrorCode == static_cast<uint32_t>(SEC_E_INTERNAL_ERROR))
      kztSSLStopSSPI();
    return nullptr;
  }
  return info.release();
}

namespace {

int kztSSLDecrypt(TSSLInfo* AInfo) {
  if (AInfo->DataCount - AInfo->DataStart != 0) return AInfo->DataCount - AInfo->DataStart;
  AInfo->DataCount = 0;
  AInfo->DataStart = 0;
  for (;;) {
    AInfo->Error = 0;
    SECURITY_STATUS s;
    SecBuffer b[4];
    do {
      if (AInfo->RecvCount == 0 ||
          AInfo->Error == static_cast<uint32_t>(SEC_E_INCOMPLETE_MESSAGE)) {
        int n = kztSSLReceive(AInfo, !AInfo->NonBlocking);
        if (n <= 0) return n;
      }
      b[0] = {static_cast<uint32_t>(AInfo->RecvCount), SECBUFFER_DATA, AInfo->RecvBuffer.data()};
      b[1] = b[2] = b[3] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      s = T(AInfo).DecryptMessage(&AInfo->Context, &desc, 0, nullptr);
      AInfo->Error = static_cast<uint32_t>(s);
    } while (s == SEC_E_INCOMPLETE_MESSAGE);
    if (s == SEC_I_CONTEXT_EXPIRED) {
      // The server's close_notify: the orderly end of the stream.
      kztSSLErrorCode = static_cast<uint32_t>(s);
      kztSSLErrorText = "DecryptMessage returns SEC_I_CONTEXT_EXPIRED";
      AInfo->RecvCount = 0;
      return 0;
    }
    if (s == SEC_E_DECRYPT_FAILURE) {
      kztSSLErrorCode = 0;
      kztSSLErrorText = "DecryptMessage returns SEC_E_DECRYPT_FAILURE";
      return -1;
    }
    AInfo->RecvCount = 0;
    for (int i = 1; i < 4; ++i) {
      if (b[i].BufferType == SECBUFFER_DATA && b[i].cbBuffer > 0) {
        const size_t need = static_cast<size_t>(AInfo->DataCount) + b[i].cbBuffer;
        if (AInfo->DataBuffer.size() < need) AInfo->DataBuffer.resize(need);
        std::memcpy(AInfo->DataBuffer.data() + AInfo->DataCount, b[i].pvBuffer, b[i].cbBuffer);
        AInfo->DataCount += static_cast<int32_t>(b[i].cbBuffer);
      } else if (b[i].BufferType == SECBUFFER_EXTRA && b[i].cbBuffer > 0) {
        const uint32_t n =
            std::min<uint32_t>(b[i].cbBuffer, static_cast<uint32_t>(AInfo->RecvBuffer.size()));
        std::memmove(AInfo->RecvBuffer.data(), b[i].pvBuffer, n);
        AInfo->RecvCount = static_cast<int32_t>(n);
      }
    }
    if (s == SEC_I_RENEGOTIATE) {
      // The handshake runs under the channel lock so that no record of the
      // writer goes out in the middle of it.
      std::lock_guard<std::mutex> lock(AInfo->ChannelLock);
      if (kztSSLHandshakeLoop(AInfo, false) < 0) return -1;
      AInfo->Error = 0;
    } else if (s != SEC_E_OK) {
      kztSSLErrorCode = static_cast<uint32_t>(s);
      kztSSLErrorText = "DecryptMessage returns " + kztSSLHex8(static_cast<uint32_t>(s));
      return -1;
    }
    if (AInfo->DataCount > 0) return AInfo->DataCount;
  }
}

}  // namespace

int kztSSLRead(TSSLInfo* AInfo, uint8_t* ABuffer, int32_t ASize) {
  int n = kztSSLDecrypt(AInfo);
  if (n <= 0) return n;
  const int32_t count = std::min(n, ASize);
  std::memcpy(ABuffer, AInfo->DataBuffer.data() + AInfo->DataStart, static_cast<size_t>(count));
  AInfo->DataStart += count;
  return count;
}

int kztSSLWrite(TSSLInfo* AInfo, const uint8_t* AData, int32_t ASize) {
  std::lock_guard<std::mutex> lock(AInfo->ChannelLock);
  int32_t total = 0;
  const TSecPkgContextStreamSizes& z = AInfo->BuffSizes;
  // Records leave in batches of up to kBatch bytes: one send for several
  // records, so a small last record does not wait behind the first one's
  // acknowledgement (Nagle) while memory stays bounded.
  constexpr size_t kBatch = 64 * 1024;
  std::vector<uint8_t>& batch = AInfo->SendBatch;
  batch.clear();
  auto flush = [&]() -> int {
    if (batch.empty()) return 1;
    int sent = kztSSLSendData(AInfo, batch.data(), static_cast<int32_t>(batch.size()));
    batch.clear();
    return sent;
  };
  while (total < ASize) {
    const uint32_t chunk =
        std::min<uint32_t>(static_cast<uint32_t>(ASize - total), z.cbMaximumMessage);
    uint8_t* buf = AInfo->SendBuffer.data();
    std::memcpy(buf + z.cbHeader, AData + total, chunk);
    SecBuffer b[4] = {{z.cbHeader, SECBUFFER_STREAM_HEADER, buf},
                      {chunk, SECBUFFER_DATA, buf + z.cbHeader},
                      {z.cbTrailer, SECBUFFER_STREAM_TRAILER, buf + z.cbHeader + chunk},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    // The channel's Error belongs to the reading side (it tells whether a
    // record is still incomplete); a write reports through the thread's own
    // error values only.
    SECURITY_STATUS s = T(AInfo).EncryptMessage(&AInfo->Context, 0, &desc, 0);
    if (s < 0) {
      kztSSLErrorCode = static_cast<uint32_t>(s);
      kztSSLErrorText = "EncryptMessage returns " + kztSSLHex8(static_cast<uint32_t>(s));
      return -1;
    }
    const size_t record = size_t(b[0].cbBuffer) + b[1].cbBuffer + b[2].cbBuffer;
    batch.insert(batch.end(), buf, buf + record);
    total += static_cast<int32_t>(chunk);
    if (batch.size() >= kBatch || total >= ASize) {
      int sent = flush();
      if (sent <= 0) return sent;
    }
  }
  return total;
}

bool kztSSLShutdown(TSSLInfo* AInfo) {
  if (!AInfo || !(AInfo->Init & iContext) || AInfo->BuffSizes.cbMaximumMessage == 0) return false;
  // A writer stuck on a full socket or a renegotiation waiting for the
  // server holds the lock: the close then goes without close_notify rather
  // than wait for them.
  std::unique_lock<std::mutex> lock(AInfo->ChannelLock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  uint32_t type = SCHANNEL_SHUTDOWN;
  SecBuffer tb{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc td{SECBUFFER_VERSION, 1, &tb};
  if (T(AInfo).ApplyControlToken(&AInfo->Context, &td) != SEC_E_OK) return false;
  SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuffer};
  uint32_t attrs = 0;
  SECURITY_STATUS s = T(AInfo).InitializeSecurityContextW(
      &AInfo->CredentialsHandle, &AInfo->Context, nullptr, ISC_REQ_FLAGS_CLIENT, 0,
      SECURITY_NATIVE_DREP, nullptr, 0, nullptr, &out, &attrs, nullptr);
  if (s != SEC_E_OK) {
    if (outBuffer.pvBuffer) T(AInfo).FreeContextBuffer(outBuffer.pvBuffer);
    return false;
  }
  return kztSSLSendToken(AInfo, outBuffer);
}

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
  if (AInfo->alpn_result.ProtoNegoStatus == 1 && AInfo->alpn_result.ProtoNegoExt == 2)
    return std::string(reinterpret_cast<const char*>(AInfo->alpn_result.ProtocolId),
                       AInfo->alpn_result.ProtocolIdSize);
  return {};
}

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

int32_t kztSSLPending(TSSLInfo* AInfo) {
  return AInfo ? AInfo->DataCount - AInfo->DataStart : 0;
}

bool kztSSLHasBufferedRecord(TSSLInfo* AInfo) {
  if (!AInfo) return false;
  if (AInfo->DataCount - AInfo->DataStart > 0) return true;
  if (AInfo->RecvCount < 5) return false;
  const uint8_t* h = AInfo->RecvBuffer.data();
  return AInfo->RecvCount >= 5 + (int32_t(h[3]) << 8 | h[4]);
}

int32_t kztSSLBuffered(TSSLInfo* AInfo) {
  return AInfo ? AInfo->RecvCount : 0;
}

// ---- Certificates --------------------------------------------------------------------

bool kztSSLUseCertificateByHash(TSSLInfo* AInfo) {
  if (AInfo->CertHash.empty()) return false;
  const std::string storeName = kztSSLCertStoreName(AInfo->CertStoreName);
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                    kztSSLCertStoreLocation(AInfo->CertStorePath) | CERT_STORE_OPEN_EXISTING_FLAG,
                    storeName.c_str());
  if (!store) {
    kztSSLErrorText = "Cannot Open Certificate Store.";
    return false;
  }
  bool ok = false;
  do {
    if (AInfo->CertHash.size() != 40) {
      kztSSLErrorText = Format("Invalid Certificate Hash Length, must be %d.", 40);
      break;
    }
    uint8_t hash[20];
    uint32_t size = sizeof hash;
    if (!CryptStringToBinaryW(AInfo->CertHash.c_str(), 40, CRYPT_STRING_HEX, hash, &size, nullptr,
                              nullptr) ||
        size != sizeof hash) {
      kztSSLErrorText = "Error calling method CryptStringToBinary.";
      break;
    }
    CRYPT_DATA_BLOB blob{sizeof hash, hash};
    PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                     0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    if (!cert) {
      kztSSLErrorText = Format("Certificate not found in Store %s with Hash %s", storeName.c_str(),
                               AInfo->CertHash.c_str());
      break;
    }
    ok = AttachAndReacquire(AInfo, cert);
    CertFreeCertificateContext(cert);
  } while (false);
  CertCloseStore(store, 0);
  return ok;
}

bool kztSSLUseCertificateFromPFX(TSSLInfo* AInfo, const std::string& AFileName,
                                 const std::string& APassword) {
  TkztSChannelStream stream;
  stream.LoadFromFile(AFileName);
  CRYPT_DATA_BLOB blob{static_cast<uint32_t>(stream.DataSize()),
                       const_cast<uint8_t*>(stream.Data())};
  HCERTSTORE store = PFXImportCertStore(&blob, APassword.c_str(), 0);
  if (!store && APassword.empty()) store = PFXImportCertStore(&blob, nullptr, 0);
  if (!store) {
    kztSSLErrorText = "Cannot import the certificate.";
    return false;
  }
  PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                   0, CERT_FIND_ANY, nullptr, nullptr);
  bool ok = false;
  if (!cert) {
    kztSSLErrorText = "Cannot import the certificate.";
  } else {
    ok = AttachAndReacquire(AInfo, cert);
    CertFreeCertificateContext(cert);
  }
  CertCloseStore(store, 0);
  return ok;
}

bool kztSSLUseCertificateByIssuers(TSSLInfo* AInfo) {
  if (AInfo->CredentialsCallBack) AInfo->CredentialsCallBack(AInfo, AInfo->UserData);
  SecPkgContext_IssuerListInfoEx issuers{};
  SECURITY_STATUS s =
      T(AInfo).QueryContextAttributesW(&AInfo->Context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers);
  if (s != SEC_E_OK) {
    kztSSLErrorCode = AInfo->Error;
    kztSSLErrorText = "QueryContextAttributes(SECPKG_ATTR_ISSUER_LIST_EX) returns " +
                      kztSSLHex8(static_cast<uint32_t>(s));
    return false;
  }
  uint32_t chainIndex = 0, elementIndex = 0;
  CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
  para.cbSize = sizeof para;
  para.pszUsageIdentifier = "1.3.6.1.5.5.7.3.2";
  para.cIssuer = issuers.cIssuers;
  para.rgIssuer = issuers.aIssuers;
  para.pdwIssuerChainIndex = &chainIndex;
  para.pdwIssuerElementIndex = &elementIndex;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  HCERTSTORE my = MyStore();
  for (;;) {
    chain = CertFindChainInStore(my, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, chain);
    if (!chain) {
      kztSSLErrorCode = 0;
      kztSSLErrorText = "CertFindChainInStore returns nil";
      if (my) CertCloseStore(my, 0);
      return false;
    }
    PCCERT_CONTEXT cert = chain->rgpChain[0]->rgpElement[0]->pCertContext;
    if (AttachAndReacquire(AInfo, cert)) {
      CertFreeCertificateChain(chain);
      CertCloseStore(my, 0);
      return true;
    }
  }
}

bool kztSSLVerifyServerCertificate(TSSLInfo* AInfo) {
  PCCERT_CONTEXT server = nullptr;
  SECURITY_STATUS s =
      T(AInfo).QueryContextAttributesW(&AInfo->Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server);
  if (s != SEC_E_OK || !server) {
    kztSSLErrorCode = AInfo->Error;
    kztSSLErrorText = "QueryCredentialsAttributes returns " + kztSSLHex8(static_cast<uint32_t>(s));
    return false;
  }
  const char* usages[] = {"1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.311.10.3.3", "2.16.840.1.113730.4.1"};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 3;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool ok = false;
  if (CertGetCertificateChain(nullptr, server, nullptr, server->hCertStore, &para, 0, nullptr,
                              &chain)) {
    HTTPSPolicyCallbackData https{};
    https.cbStruct = sizeof https;
    https.dwAuthType = AUTHTYPE_SERVER;
    https.fdwChecks = 0;
    https.pwszServerName = AInfo->Servername.c_str();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &https;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
      kztSSLCertStatus = status.dwError;
      if (status.dwError == 0) {
        ok = true;
      } else {
        kztSSLErrorCode = status.dwError;
        kztSSLErrorText =
            "CertVerifyCertificateChainPolicy.vStatus = " + kztSSLHex8(status.dwError);
      }
    }
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(server);
  return ok;
}

}  // namespace kzt
