// The client side of TLS over the Windows security interface (our layer over
// GnuTLS, platform/net/kztSSL_WinSSPI.h): one channel record per connection,
// the handshake token loop, record reading and writing, ALPN and connection
// parameters, the client certificate choices and the server's chain check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kztSocket_Classes.h"
#include "platform/Classes.h"
#include "platform/net/kztSSL_WinSSPI.h"

namespace kzt {

class TIdSocketHandle;

// ---- Certificate settings -----------------------------------------------------

using TkztSChannelCertStoreName = TwsSChannelCertStoreName;
using TkztSChannelCertStorePath = TwsSChannelCertStorePath;

class TkztSChannelCertificate {
 public:
  virtual ~TkztSChannelCertificate() = default;
  // Copies all six settings.
  virtual void Assign(const TkztSChannelCertificate& ASource);

  std::string CertFilePassword;
  std::string CertHash;  // SHA-1 thumbprint, 40 hex characters
  std::string CertFile;  // a PFX (PKCS#12) file
  TkztSChannelCertStoreName CertStoreName = scsnMY;
  TkztSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  // Checked against the server's certificate and name after the handshake.
  // On by default, as for the OpenSSL handler.
  bool VerifyCertificate = true;
};

std::string kztSSLCertStoreName(TkztSChannelCertStoreName AName);
uint32_t kztSSLCertStoreLocation(TkztSChannelCertStorePath APath);

// A file's bytes, as the PFX import takes them.
class TkztSChannelStream {
 public:
  TkztSChannelStream() = default;
  ~TkztSChannelStream() = default;
  TkztSChannelStream(const TkztSChannelStream&) = delete;
  TkztSChannelStream& operator=(const TkztSChannelStream&) = delete;

  const uint8_t* Data() const { return FData.empty() ? nullptr : FData.data(); }
  int32_t DataSize() const { return static_cast<int32_t>(FData.size()); }
  void SetSize(int32_t ASize);
  void Clear() { FData.clear(), FData.shrink_to_fit(); }
  void LoadFromStream(TStream& AStream);
  // Raises EFOpenError when the file cannot be opened.
  void LoadFromFile(const std::string& AFileName);

 private:
  std::vector<uint8_t> FData;
};

// ---- Connection parameters ------------------------------------------------------

class TkztSChannelConnectionInfo {
 public:
  virtual ~TkztSChannelConnectionInfo() = default;
  virtual void SetProtocol(uint32_t AValue);
  virtual void SetCipher(ALG_ID AValue);
  virtual void SetHash(ALG_ID AValue);
  virtual void SetExchange(ALG_ID AValue);

  TwsTLSVersions Protocol = tlsUndefined;
  std::string Cipher;
  uint32_t CiperStrength = 0;
  std::string Hash;
  uint32_t HashStrength = 0;
  std::string Exchange;
  uint32_t ExchangeStrength = 0;
  ALG_ID CipherId = 0, HashId = 0, ExchangeId = 0;
};

struct TkztSChannelAlgorithm {
  const char* Name;
  ALG_ID Value;
};
extern const TkztSChannelAlgorithm kztSChannelAlgorithms[50];
// Exact, case-sensitive name; 0 when absent.
ALG_ID kztSSLCipherId(const std::string& AName);
// The first name with that value in table order; empty when absent.
std::string kztSSLCipherName(ALG_ID AValue);

// ---- The channel ----------------------------------------------------------------

enum TSSLInitItem { iCredentials = 1, iContext = 2 };
using TSSLInit = uint8_t;

struct TSSLInfo;
using TkztSSLCredentialsCallback = void (*)(TSSLInfo* AInfo, void* AUserData);

struct TSSLInfo {
  TSSLInit Init = 0;
  SecurityFunctionTableW* Table = nullptr;  // the SSPI functions this channel uses
  uint32_t Error = 0;                       // last status of the handshake or reading side
  TkztSSLCredentialsCallback CredentialsCallBack = nullptr;
  void* UserData = nullptr;
  int Socket = -1;
  // The socket's use gate: receive and send run inside a use, so a close
  // from another thread shuts the socket down instead of pulling it away.
  TIdSocketHandle* Binding = nullptr;
  // Reads return kztSSLWouldBlock instead of waiting when no byte of a
  // record is there yet (the IO handler polls through Readable first).
  bool NonBlocking = false;
  // While the handshake runs with a time-out: when it must be done.
  bool HandshakeBounded = false;
  std::chrono::steady_clock::time_point HandshakeDeadline{};
  std::string Servername;
  void* CredentialsPtr = nullptr;
  SCHANNEL_CRED CredentialsLegacy{};
  SCH_CREDENTIALS Credentials{};
  CredHandle CredentialsHandle{};
  CtxtHandle Context{};
  std::vector<uint8_t> RecvBuffer;
  int32_t RecvCount = 0;
  std::vector<uint8_t> DataBuffer;
  int32_t DataCount = 0;
  int32_t DataStart = 0;
  TSecPkgContextStreamSizes BuffSizes{};
  std::vector<uint8_t> SendBuffer;
  std::vector<uint8_t> SendBatch;  // encrypted records waiting for one send
  TwsTLSVersions Version = tlsUndefined;
  const TStrings* ALPNProtocols = nullptr;  // not owned
  TSecPkgContext_ApplicationProtocol alpn_result{};
  bool CertVerify = false;
  std::string CertHash, CertFile, CertFilePassword;
  TkztSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  TkztSChannelCertStoreName CertStoreName = scsnMY;
  std::string CipherList;
  std::unique_ptr<TkztSChannelConnectionInfo> ConnectionInfo;

  // What the credential records point at, kept for the channel's life.
  std::vector<ALG_ID> Algorithms;
  TLS_PARAMETERS TlsParameters{};
  PCCERT_CONTEXT ClientCertificate = nullptr;
  // Orders a renegotiation on the read thread with encryption on the
  // writer's thread, so their records never interleave on the wire. Guards
  // Context while either runs, and SendBuffer.
  std::mutex ChannelLock;
};

// The last failure of the calling thread's channel calls.
extern thread_local std::string kztSSLErrorText;
extern thread_local uint32_t kztSSLErrorCode;
extern thread_local uint32_t kztSSLCertStatus;

// Older Windows (version-4 credentials) or newer (version 5). Without
// windir the system reads as newer.
bool kztIsLegacyWindows();
// The rule itself: older when major < 10, or major 10 below build 20348.
bool kztIsLegacyWindowsVersion(uint32_t AMajor, uint32_t ABuild);
// Test switch: -1 follows the system, 0 forces newer, 1 forces older.
void kztSetLegacyWindowsOverride(int AValue);

bool kztSSLStartSSPI();
void kztSSLStopSSPI();
bool kztSSPIStarted();
SecurityFunctionTableW* kztSSPITable();

// The largest ALPN list the channel sends (the bytes after the header).
constexpr size_t kztALPNListMax = 118;
// The ALPN input buffer for AProtocols: empty for no protocols; false when
// the list does not fit.
bool kztSSLBuildALPNBuffer(const TStrings* AProtocols, std::vector<uint8_t>& ABuffer);

// AHandshakeTimeoutMS above 0 bounds the whole handshake: a server that
// does not answer in time fails it with "The TLS handshake timed out.".
TSSLInfo* kztSSLInit(int ASocket, const TkztSChannelCertificate& ACertificate,
                     const std::string& AServerName, const std::string& ACipherList,
                     const TStrings* AALPNProtocols, TwsTLSVersions AVersion,
                     TIdSocketHandle* ABinding = nullptr, int AHandshakeTimeoutMS = 0);
// kztSSLRead's result when a non-blocking channel has nothing to read.
constexpr int kztSSLWouldBlock = -10035;
// A whole record is buffered, or decrypted bytes wait.
bool kztSSLHasBufferedRecord(TSSLInfo* AInfo);
int kztSSLRead(TSSLInfo* AInfo, uint8_t* ABuffer, int32_t ASize);
int kztSSLWrite(TSSLInfo* AInfo, const uint8_t* AData, int32_t ASize);
// Sends close_notify on an established channel; true when it went out.
bool kztSSLShutdown(TSSLInfo* AInfo);
int kztSSLFree(TSSLInfo* AInfo);
void kztSSLClose(TSSLInfo* AInfo);
std::string kztSSLGetALPNProtocol(TSSLInfo* AInfo);
TkztSChannelConnectionInfo* kztSSLGetConnectionInfo(TSSLInfo* AInfo);
void kztSSLSetCredentialsCallback(TSSLInfo* AInfo, TkztSSLCredentialsCallback ACallback,
                                  void* AUserData);
// Decrypted bytes waiting in the channel.
int32_t kztSSLPending(TSSLInfo* AInfo);
// Ciphertext received and not yet decrypted.
int32_t kztSSLBuffered(TSSLInfo* AInfo);

// The steps, for tests and the IO handler.
bool kztSSLConnect(TSSLInfo* AInfo);
int kztSSLHandshakeLoop(TSSLInfo* AInfo, bool ARead);
// The most rounds one handshake may take before it is given up.
constexpr int kztSSLHandshakeMaxRounds = 256;
bool kztSSLUseCertificateByHash(TSSLInfo* AInfo);
bool kztSSLUseCertificateFromPFX(TSSLInfo* AInfo, const std::string& AFileName,
                                 const std::string& APassword);
bool kztSSLUseCertificateByIssuers(TSSLInfo* AInfo);
bool kztSSLVerifyServerCertificate(TSSLInfo* AInfo);

// Eight upper-case hex digits.
std::string kztSSLHex8(uint32_t AValue);

}  // namespace kzt
