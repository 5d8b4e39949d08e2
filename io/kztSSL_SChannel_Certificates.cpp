// Client certificates and the server's: a certificate by its hash, from a
// PFX file or by the issuers the server names, attached to the credentials;
// the server's chain and name checked after the handshake.
#include "io/kztSSL_SChannel.h"
#include "io/kztSSL_SChannel_Calls.h"

#include "platform/SysUtils.h"

namespace kzt {

using namespace schannel;

namespace {

// Attaches ACert to the credentials (both records) and acquires them again;
// the new handle replaces the old one only on success.
bool AttachAndReacquire(TSSLInfo* AInfo, PCCERT_CONTEXT ACert) {
  // ClientCertificate owns one reference of its own. Callers free theirs as soon as this returns,
  // and close the store it came from, so the duplicate is what keeps the certificate usable for
  // later handshakes.
  if (AInfo->ClientCertificate) CertFreeCertificateContext(AInfo->ClientCertificate);
  AInfo->ClientCertificate = CertDuplicateCertificateContext(ACert);
  // Both records are filled because CredentialsPtr may point at either one. paCred holds the
  // address of the ClientCertificate field, not of a local, so it stays good as long as the
  // TSSLInfo stays where it is.
  AInfo->CredentialsLegacy.cCreds = 1;
  AInfo->CredentialsLegacy.paCred = &AInfo->ClientCertificate;
  AInfo->Credentials.cCreds = 1;
  AInfo->Credentials.paCred = &AInfo->ClientCertificate;
  // A failed acquire leaves CredentialsHandle usable, but ClientCertificate and the records
  // already name the new certificate. The next attempt simply overwrites them, which is how
  // kztSSLUseCertificateByIssuers tries one candidate after another.
  CredHandle fresh{};
  if (AcquireCredentials(AInfo, fresh) != SEC_E_OK) return false;
  T(AInfo).FreeCredentialsHandle(&AInfo->CredentialsHandle);
  AInfo->CredentialsHandle = fresh;
  return true;
}
}  // namespace

// ---- Certificates --------------------------------------------------------------------

bool kztSSLUseCertificateByHash(TSSLInfo* AInfo) {
  if (AInfo->CertHash.empty()) return false;
  const std::string storeName = kztSSLCertStoreName(AInfo->CertStoreName);
  // The open-existing flag makes an unknown store name fail here instead of creating an empty
  // store under that name.
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                    kztSSLCertStoreLocation(AInfo->CertStorePath) | CERT_STORE_OPEN_EXISTING_FLAG,
                    storeName.c_str());
  if (!store) {
    kztSSLErrorText = "Cannot Open Certificate Store.";
    return false;
  }
  bool ok = false;
  // Runs once; each break leaves with ok still false and reaches the CertCloseStore below, so no
  // path keeps the store open.
  do {
    if (AInfo->CertHash.size() != 40) {
      kztSSLErrorText = Format("Invalid Certificate Hash Length, must be %d.", 40);
      break;
    }
    uint8_t hash[20];
    uint32_t size = sizeof hash;
    // 40 hex digits give 20 bytes, the length of a SHA-1 hash. The size test also refuses text
    // that is 40 characters long but decodes to fewer bytes, which would leave the end of hash
    // unset.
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

// Imports the file into a temporary store and presents the first certificate found there. The
// store is closed again at the end; AttachAndReacquire has taken its own reference by then.
bool kztSSLUseCertificateFromPFX(TSSLInfo* AInfo, const std::string& AFileName,
                                 const std::string& APassword) {
  TkztSChannelStream stream;
  stream.LoadFromFile(AFileName);
  CRYPT_DATA_BLOB blob{static_cast<uint32_t>(stream.DataSize()),
                       const_cast<uint8_t*>(stream.Data())};
  HCERTSTORE store = PFXImportCertStore(&blob, APassword.c_str(), 0);
  // PFXImportCertStore tells an empty password from a null one, so a file without a password is
  // tried both ways before the import counts as failed.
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

// Walks the chains in the "MY" store that lead to an issuer from the server's list and stops at
// the first whose certificate yields credentials. False means the list could not be read or no
// candidate was left.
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
    // Passing the previous chain back continues the search after it and also frees it. Only the
    // chain the loop stops on has to be freed here, and a chain passed back must not be used
    // again.
    chain = CertFindChainInStore(my, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, chain);
    if (!chain) {
      kztSSLErrorCode = 0;
      kztSSLErrorText = "CertFindChainInStore returns nil";
      if (my) CertCloseStore(my, 0);
      return false;
    }
    // The first element of a chain is the end certificate, here the client's own; its issuers
    // follow it.
    PCCERT_CONTEXT cert = chain->rgpChain[0]->rgpElement[0]->pCertContext;
    if (AttachAndReacquire(AInfo, cert)) {
      CertFreeCertificateChain(chain);
      CertCloseStore(my, 0);
      return true;
    }
  }
}

// Builds a chain for the certificate the server sent, then has the SSL policy judge that chain
// against Servername. It needs a finished handshake, as the certificate is read from the context.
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
  // With the OR match, a chain that is good for any one of the three usages is accepted; an AND
  // match would demand all of them.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 3;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool ok = false;
  // The certificate's own store is passed as an additional one, so intermediates the server sent
  // along can be used to complete the chain.
  if (CertGetCertificateChain(nullptr, server, nullptr, server->hCertStore, &para, 0, nullptr,
                              &chain)) {
    HTTPSPolicyCallbackData https{};
    https.cbStruct = sizeof https;
    https.dwAuthType = AUTHTYPE_SERVER;
    // No check is switched off: a flag set here would make the policy ignore that kind of error.
    https.fdwChecks = 0;
    https.pwszServerName = AInfo->Servername.c_str();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &https;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // A true result only says that the policy could be evaluated. The verdict is in dwError, where
    // 0 is a pass, so both have to be tested before ok is set.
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
