// The Windows security interface the SChannel client code is written
// against, as a layer of our own over GnuTLS (loaded at run time):
//
// - the records of the credentials and contexts (with the Windows field
//   names), the security status codes and buffer types;
// - the SSPI calls of secur32 (credentials, the InitializeSecurityContext
//   token loop, EncryptMessage/DecryptMessage, context attributes, shutdown),
//   reached through InitSecurityInterfaceW's function table;
// - the certificate calls of crypt32, over certificate stores that are
//   folders of PEM and PKCS#12 files, one folder per location and store name
//   under kztCertStoreRoot(); the "Root" store adds the system's trusted roots.
//
// Text parameters named ...W take UTF-8 here. The layer frames TLS records
// itself: GnuTLS only ever sees whole records, so the Windows results for
// incomplete messages and extra data come out as the callers expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kzt {

// ---- The loader ------------------------------------------------------------

// The GnuTLS library the layer loads ("libgnutls.so.30" by default). Set it
// before the first use; a name that does not load makes every call raise.
void kztSetGnuTLSLibraryName(const std::string& AName);
std::string kztGetGnuTLSLibraryName();
// Loads the library once per process (stands for crypt32 and secur32).
// Raises Exception with the loader's text when it does not load; a failure
// is retried on the next call.
void kztSSPILoadLibraries();
bool kztSSPILoaded();
// Unloads the library when nothing of the layer is in use any more (no
// credentials, context, store or certificate alive); true when unloaded.
bool kztSSPIUnloadLibraries();
// Objects of the layer alive now (credentials, contexts, stores).
int kztSSPILiveObjects();

// The folder under which certificate stores live (default
// $HOME/.kzt/certstores): <root>/CurrentUser/MY, <root>/LocalMachine/Root, ...
// Without HOME the home folder is the user database's; with neither the
// root is empty and no store opens.
void kztSetCertStoreRoot(const std::string& AFolder);
std::string kztCertStoreRoot();
// HOME, or else the user database's home folder of the effective user;
// empty when there is none.
std::string kztUserHomeFolder();
// The text a channel start fails with when the stores have no folder.
constexpr const char* kztCertStoreRootError =
    "The certificate stores have no folder: HOME is not set and the user database has no home "
    "folder for this user.";
// The file of the system's trusted roots the "Root" store adds ("" = none).
void kztSetSystemRootsFile(const std::string& AFile);

// ---- Security status codes --------------------------------------------------

using SECURITY_STATUS = int32_t;
constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<int32_t>(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<int32_t>(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<int32_t>(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<int32_t>(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<int32_t>(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<int32_t>(0x80090308);
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = static_cast<int32_t>(0x8009030F);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<int32_t>(0x8009030E);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<int32_t>(0x80090318);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<int32_t>(0x80090321);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<int32_t>(0x80090326);
constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = static_cast<int32_t>(0x80090327);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<int32_t>(0x80090330);
constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = static_cast<int32_t>(0x80090331);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_PREAUTH = static_cast<int32_t>(0x80090343);
constexpr SECURITY_STATUS SEC_E_APPLICATION_PROTOCOL_MISMATCH = static_cast<int32_t>(0x80090367);

// Chain policy statuses.
constexpr uint32_t CERT_E_EXPIRED = 0x800B0101;
constexpr uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
constexpr uint32_t CERT_E_CHAINING = 0x800B010A;
constexpr uint32_t CERT_E_CN_NO_MATCH = 0x800B010F;
constexpr uint32_t CERT_E_WRONG_USAGE = 0x800B0110;
constexpr uint32_t TRUST_E_CERT_SIGNATURE = 0x80096004;
constexpr uint32_t CRYPT_E_REVOKED = 0x80092010;

// ---- SSPI records -----------------------------------------------------------

constexpr uint32_t SECBUFFER_EMPTY = 0;
constexpr uint32_t SECBUFFER_DATA = 1;
constexpr uint32_t SECBUFFER_TOKEN = 2;
constexpr uint32_t SECBUFFER_MISSING = 4;
constexpr uint32_t SECBUFFER_EXTRA = 5;
constexpr uint32_t SECBUFFER_STREAM_TRAILER = 6;
constexpr uint32_t SECBUFFER_STREAM_HEADER = 7;
constexpr uint32_t SECBUFFER_ALERT = 17;
constexpr uint32_t SECBUFFER_APPLICATION_PROTOCOLS = 18;
constexpr uint32_t SECBUFFER_VERSION = 0;

struct SecBuffer {
  uint32_t cbBuffer;
  uint32_t BufferType;
  void* pvBuffer;
};
struct SecBufferDesc {
  uint32_t ulVersion;
  uint32_t cBuffers;
  SecBuffer* pBuffers;
};

struct TSecHandle {
  uintptr_t dwLower;
  uintptr_t dwUpper;
};
using CredHandle = TSecHandle;
using CtxtHandle = TSecHandle;

struct CERT_CONTEXT;
using PCCERT_CONTEXT = const CERT_CONTEXT*;
struct TCertStoreObject;
using HCERTSTORE = TCertStoreObject*;
using ALG_ID = uint32_t;

// Protocol bits (client and server of each version).
constexpr uint32_t SP_PROT_TLS1_0_SERVER = 0x40, SP_PROT_TLS1_0_CLIENT = 0x80;
constexpr uint32_t SP_PROT_TLS1_1_SERVER = 0x100, SP_PROT_TLS1_1_CLIENT = 0x200;
constexpr uint32_t SP_PROT_TLS1_2_SERVER = 0x400, SP_PROT_TLS1_2_CLIENT = 0x800;
constexpr uint32_t SP_PROT_TLS1_3_SERVER = 0x1000, SP_PROT_TLS1_3_CLIENT = 0x2000;

constexpr uint32_t SCHANNEL_CRED_VERSION = 4;
constexpr uint32_t SCH_CREDENTIALS_VERSION = 5;
constexpr uint32_t SCH_CRED_NO_DEFAULT_CREDS = 0x10;
constexpr uint32_t SCH_CRED_MANUAL_CRED_VALIDATION = 0x08;
constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;
constexpr uint32_t SCHANNEL_SHUTDOWN = 1;

struct SCHANNEL_CRED {
  uint32_t dwVersion;
  uint32_t cCreds;
  PCCERT_CONTEXT* paCred;
  HCERTSTORE hRootStore;
  uint32_t cMappers;
  void** aphMappers;
  uint32_t cSupportedAlgs;
  ALG_ID* palgSupportedAlgs;
  uint32_t grbitEnabledProtocols;
  uint32_t dwMinimumCipherStrength;
  uint32_t dwMaximumCipherStrength;
  uint32_t dwSessionLifespan;
  uint32_t dwFlags;
  uint32_t dwCredFormat;
};

struct TLS_PARAMETERS {
  uint32_t cAlpnIds;
  void* rgstrAlpnIds;
  uint32_t grbitDisabledProtocols;
  uint32_t cDisabledCrypto;
  void* pDisabledCrypto;
  uint32_t dwFlags;
};

struct SCH_CREDENTIALS {
  uint32_t dwVersion;
  uint32_t dwCredFormat;
  uint32_t cCreds;
  PCCERT_CONTEXT* paCred;
  HCERTSTORE hRootStore;
  uint32_t cMappers;
  void** aphMappers;
  uint32_t dwSessionLifespan;
  uint32_t dwFlags;
  uint32_t cTlsParameters;
  TLS_PARAMETERS* pTlsParameters;
};

struct TSecPkgContextStreamSizes {
  uint32_t cbHeader;
  uint32_t cbTrailer;
  uint32_t cbMaximumMessage;
  uint32_t cBuffers;
  uint32_t cbBlockSize;
};

struct TSecPkgContext_ApplicationProtocol {
  uint32_t ProtoNegoStatus;  // 1: success
  uint32_t ProtoNegoExt;     // 2: ALPN
  uint8_t ProtocolIdSize;
  uint8_t ProtocolId[255];
};

struct TSecPkgContext_ConnectionInfo {
  uint32_t dwProtocol;
  ALG_ID aiCipher;
  uint32_t dwCipherStrength;
  ALG_ID aiHash;
  uint32_t dwHashStrength;
  ALG_ID aiExch;
  uint32_t dwExchStrength;
};

struct CERT_NAME_BLOB {
  uint32_t cbData;
  uint8_t* pbData;
};
using CRYPT_DATA_BLOB = CERT_NAME_BLOB;

struct SecPkgContext_IssuerListInfoEx {
  CERT_NAME_BLOB* aIssuers;
  uint32_t cIssuers;
};

constexpr uint32_t SECPKG_ATTR_STREAM_SIZES = 4;
constexpr uint32_t SECPKG_ATTR_APPLICATION_PROTOCOL = 35;
constexpr uint32_t SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
constexpr uint32_t SECPKG_ATTR_ISSUER_LIST_EX = 0x59;
constexpr uint32_t SECPKG_ATTR_CONNECTION_INFO = 0x5A;

constexpr uint32_t ISC_REQ_FLAGS_CLIENT = 0xC11C;
constexpr uint32_t SECURITY_NATIVE_DREP = 0x10;

// The secur32 function table (the calls the channel makes).
struct SecurityFunctionTableW {
  uint32_t dwVersion;
  SECURITY_STATUS(*AcquireCredentialsHandleW)
  (const char* pszPrincipal, const char* pszPackage, uint32_t fCredentialUse, void* pvLogonId,
   void* pAuthData, void* pGetKeyFn, void* pvGetKeyArgument, CredHandle* phCredential,
   int64_t* ptsExpiry);
  SECURITY_STATUS (*FreeCredentialsHandle)(CredHandle* phCredential);
  SECURITY_STATUS(*InitializeSecurityContextW)
  (CredHandle* phCredential, CtxtHandle* phContext, const char* pszTargetName, uint32_t fContextReq,
   uint32_t Reserved1, uint32_t TargetDataRep, SecBufferDesc* pInput, uint32_t Reserved2,
   CtxtHandle* phNewContext, SecBufferDesc* pOutput, uint32_t* pfContextAttr, int64_t* ptsExpiry);
  SECURITY_STATUS (*DeleteSecurityContext)(CtxtHandle* phContext);
  SECURITY_STATUS (*ApplyControlToken)(CtxtHandle* phContext, SecBufferDesc* pInput);
  SECURITY_STATUS(*QueryContextAttributesW)
  (CtxtHandle* phContext, uint32_t ulAttribute, void* pBuffer);
  SECURITY_STATUS (*FreeContextBuffer)(void* pvContextBuffer);
  SECURITY_STATUS(*EncryptMessage)
  (CtxtHandle* phContext, uint32_t fQOP, SecBufferDesc* pMessage, uint32_t MessageSeqNo);
  SECURITY_STATUS(*DecryptMessage)
  (CtxtHandle* phContext, SecBufferDesc* pMessage, uint32_t MessageSeqNo, uint32_t* pfQOP);
};

// secur32's entry point, found by name as the loader would find it
// (nullptr for any other name).
void* kztSecur32GetProcAddress(const char* AName);
SecurityFunctionTableW* InitSecurityInterfaceW();

// ---- Certificates (crypt32) -------------------------------------------------

struct CERT_CONTEXT {
  uint32_t dwCertEncodingType;
  uint8_t* pbCertEncoded;
  uint32_t cbCertEncoded;
  void* pCertInfo;
  HCERTSTORE hCertStore;
};

struct CERT_CHAIN_ELEMENT {
  uint32_t cbSize;
  PCCERT_CONTEXT pCertContext;
  uint32_t dwErrorStatus;  // CERT_TRUST_* bits of this element
};
struct CERT_SIMPLE_CHAIN {
  uint32_t cbSize;
  uint32_t dwErrorStatus;
  uint32_t cElement;
  CERT_CHAIN_ELEMENT** rgpElement;
};
struct CERT_CHAIN_CONTEXT {
  uint32_t cbSize;
  uint32_t dwErrorStatus;  // CERT_TRUST_* bits of the whole chain
  uint32_t cChain;
  CERT_SIMPLE_CHAIN** rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

constexpr uint32_t CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
constexpr uint32_t CERT_TRUST_IS_REVOKED = 0x4;
constexpr uint32_t CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
constexpr uint32_t CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
constexpr uint32_t CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
constexpr uint32_t CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;

constexpr uint32_t X509_ASN_ENCODING = 1;
constexpr uint32_t PKCS_7_ASN_ENCODING = 0x10000;
constexpr uint32_t CERT_STORE_PROV_SYSTEM_W = 10;
constexpr uint32_t CERT_SYSTEM_STORE_CURRENT_USER = 0x10000;
constexpr uint32_t CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;
constexpr uint32_t CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;
constexpr uint32_t CERT_FIND_ANY = 0;
constexpr uint32_t CERT_FIND_SHA1_HASH = 0x10000;
constexpr uint32_t CERT_CHAIN_FIND_BY_ISSUER = 1;
constexpr uint32_t CRYPT_STRING_HEX = 4;
constexpr uintptr_t CERT_CHAIN_POLICY_SSL = 4;
constexpr uint32_t AUTHTYPE_SERVER = 2;
constexpr uint32_t USAGE_MATCH_TYPE_AND = 0, USAGE_MATCH_TYPE_OR = 1;

struct CERT_ENHKEY_USAGE {
  uint32_t cUsageIdentifier;
  const char** rgpszUsageIdentifier;
};
struct CERT_USAGE_MATCH {
  uint32_t dwType;
  CERT_ENHKEY_USAGE Usage;
};
struct CERT_CHAIN_PARA {
  uint32_t cbSize;
  CERT_USAGE_MATCH RequestedUsage;
};

struct CERT_CHAIN_FIND_BY_ISSUER_PARA {
  uint32_t cbSize;
  const char* pszUsageIdentifier;
  uint32_t dwKeySpec;
  uint32_t dwAcquirePrivateKeyFlags;
  uint32_t cIssuer;
  CERT_NAME_BLOB* rgIssuer;
  void* pfnFindCallback;
  void* pvFindArg;
  uint32_t* pdwIssuerChainIndex;
  uint32_t* pdwIssuerElementIndex;
};

struct HTTPSPolicyCallbackData {
  uint32_t cbStruct;
  uint32_t dwAuthType;
  uint32_t fdwChecks;
  const char* pwszServerName;
};
struct CERT_CHAIN_POLICY_PARA {
  uint32_t cbSize;
  uint32_t dwFlags;
  void* pvExtraPolicyPara;
};
struct CERT_CHAIN_POLICY_STATUS {
  uint32_t cbSize;
  uint32_t dwError;
  int32_t lChainIndex;
  int32_t lElementIndex;
  void* pvExtraPolicyStatus;
};

bool CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
bool CertGetCertificateChain(void* hChainEngine, PCCERT_CONTEXT pCertContext, void* pTime,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara,
                             uint32_t dwFlags, void* pvReserved,
                             PCCERT_CHAIN_CONTEXT* ppChainContext);
bool CertVerifyCertificateChainPolicy(uintptr_t pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
HCERTSTORE CertOpenStore(uintptr_t lpszStoreProvider, uint32_t dwEncodingType, uintptr_t hCryptProv,
                         uint32_t dwFlags, const char* pvPara);
HCERTSTORE CertOpenSystemStoreW(uintptr_t hProv, const char* szSubsystemProtocol);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                          uint32_t dwFindFlags, uint32_t dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext);
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                          uint32_t dwFindFlags, uint32_t dwFindType,
                                          const void* pvFindPara,
                                          PCCERT_CHAIN_CONTEXT pPrevChainContext);
bool CertCloseStore(HCERTSTORE hCertStore, uint32_t dwFlags);
// Another handle on the same store (closed with CertCloseStore).
HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore);
// A null password and an empty one differ, as PKCS#12 files do.
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pPFX, const char* szPassword,
                              uint32_t dwFlags);
bool CryptStringToBinaryW(const char* pszString, uint32_t cchString, uint32_t dwFlags,
                          uint8_t* pbBinary, uint32_t* pcbBinary, uint32_t* pdwSkip,
                          uint32_t* pdwFlags);

// Helpers of this layer beyond the Windows calls: the SHA-1 thumbprint of a
// certificate in upper-case hex, and its subject as text (for messages).
std::string kztCertThumbprint(PCCERT_CONTEXT ACert);
std::string kztCertSubject(PCCERT_CONTEXT ACert);

}  // namespace kzt
