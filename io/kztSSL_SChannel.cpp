// The channel's settings and names and the values its calls report
// through: the thread's error values, the client certificate settings and
// the file stream the PFX import reads, the algorithm names, the connection
// parameters, the ALPN list the first token carries, and the Windows version
// the credential records follow.
#include "io/kztSSL_SChannel.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/SysUtils.h"

namespace kzt {

// Each thread has its own three values, so a failure on one thread does not overwrite what another
// is about to read. They have to be read on the thread that made the failing call.
thread_local std::string kztSSLErrorText;
thread_local uint32_t kztSSLErrorCode = 0;
thread_local uint32_t kztSSLCertStatus = 0;

// ---- Certificate settings ---------------------------------------------------

void TkztSChannelCertificate::Assign(const TkztSChannelCertificate& ASource) {
  // Copied field by field: a setting added to the class must be added here too, or copies keep
  // their old value for it.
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
  // Reached only by a value outside the enum, such as a cast integer; it falls back to the store
  // that CertStoreName starts with.
  return "MY";
}

uint32_t kztSSLCertStoreLocation(TkztSChannelCertStorePath APath) {
  switch (APath) {
    case scspStoreCurrentUser:
      return CERT_SYSTEM_STORE_CURRENT_USER;
    case scspStoreLocalMachine:
      return CERT_SYSTEM_STORE_LOCAL_MACHINE;
  }
  // No fallback here, unlike the store name: an unknown path yields 0, which is neither of the two
  // locations.
  return 0;
}

void TkztSChannelStream::SetSize(int32_t ASize) {
  // Cleared first because resize alone would keep the old bytes. Afterwards the buffer is all
  // zeros, or empty for a size of zero or less, and Data() then returns null.
  FData.clear();
  if (ASize > 0) FData.resize(static_cast<size_t>(ASize));
}

void TkztSChannelStream::LoadFromStream(TStream& AStream) {
  // Counts from the current position, not from the start: a stream of 100 bytes standing at 40
  // gives the last 60. At or past the end the result is empty.
  const int64_t rest = AStream.GetSize() - AStream.GetPosition();
  SetSize(rest > 0 ? static_cast<int32_t>(rest) : 0);
  if (rest > 0) AStream.ReadBuffer(FData.data(), static_cast<size_t>(rest));
}

void TkztSChannelStream::LoadFromFile(const std::string& AFileName) {
  std::ifstream in(AFileName, std::ios::binary);
  // Thrown before FData is touched, so a failed open leaves the bytes loaded earlier in place.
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

// A linear search, with 0 free to mean absent because no table entry has that value. CALG_SHA and
// CALG_SHA1 both give 0x8004.
ALG_ID kztSSLCipherId(const std::string& AName) {
  for (const auto& a : kztSChannelAlgorithms)
    if (AName == a.Name) return a.Value;
  return 0;
}

// Not a full inverse of kztSSLCipherId: 0x8004 comes back as CALG_SHA even if CALG_SHA1 was looked
// up, since the earlier row wins. Reordering the table would change such names.
std::string kztSSLCipherName(ALG_ID AValue) {
  for (const auto& a : kztSChannelAlgorithms)
    if (a.Value == AValue) return a.Name;
  return {};
}

// The value is compared whole, not tested bit by bit: 0x800 gives tls1_2, but a combination such
// as 0xA00 ends as tlsUndefined.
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

// The number is kept even when the table has no name for it; Cipher is then empty while CipherId
// still tells what was reported. SetHash and SetExchange work the same way.
void TkztSChannelConnectionInfo::SetCipher(ALG_ID AValue) {
  CipherId = AValue;
  Cipher = kztSSLCipherName(AValue);
}

// Hashes share the one algorithm table with ciphers and key exchanges, so the cipher lookup serves
// here as well: 0x800C becomes CALG_SHA_256.
void TkztSChannelConnectionInfo::SetHash(ALG_ID AValue) {
  HashId = AValue;
  Hash = kztSSLCipherName(AValue);
}

void TkztSChannelConnectionInfo::SetExchange(ALG_ID AValue) {
  ExchangeId = AValue;
  Exchange = kztSSLCipherName(AValue);
}
// ---- ALPN --------------------------------------------------------------------------

bool kztSSLBuildALPNBuffer(const TStrings* AProtocols, std::vector<uint8_t>& ABuffer) {
  // Emptied before any check, so a caller that gets false never finds an older list in the buffer.
  ABuffer.clear();
  if (!AProtocols || AProtocols->Count() == 0) return true;
  std::vector<uint8_t> list;
  for (int i = 0; i < AProtocols->Count(); ++i) {
    const std::string& p = (*AProtocols)[i];
    // An empty name would add a lone zero length byte, so it is left out rather than failing the
    // whole list.
    if (p.empty()) continue;
    // The length goes into a single byte in front of the name; 256 would wrap to 0 and the reader
    // would lose its place in the list.
    if (p.size() > 255) return false;
    list.push_back(static_cast<uint8_t>(p.size()));
    list.insert(list.end(), p.begin(), p.end());
  }
  // The fixed 128-byte buffer holds 118 bytes of names; a longer list is
  // refused rather than written past it.
  if (list.size() > kztALPNListMax) return false;
  // Reached when every name was empty; treated like no protocols, with success and an empty
  // buffer.
  if (list.empty()) return true;
  const uint32_t l = static_cast<uint32_t>(list.size());
  ABuffer.assign(128, 0);
  // Counts what follows this 4-byte field: 4 for ext, 2 for the list length, then the list. For
  // "h2" and "http/1.1" the list is 3 + 9 = 12 bytes, so total is 18.
  const uint32_t total = l + 6;
  std::memcpy(ABuffer.data(), &total, 4);  // little-endian on every supported target
  const uint32_t ext = 2;
  std::memcpy(ABuffer.data() + 4, &ext, 4);
  // The list length as two bytes, low byte first; with at most 118 bytes the high one is 0.
  ABuffer[8] = static_cast<uint8_t>(l & 0xFF);
  ABuffer[9] = static_cast<uint8_t>(l >> 8);
  std::memcpy(ABuffer.data() + 10, list.data(), list.size());
  // Cut to the part in use, so the buffer's size is the exact length: 22 for the 12-byte list
  // above, and 128 for a full one.
  ABuffer.resize(10 + l);
  return true;
}
// ---- Windows version ------------------------------------------------------------

namespace {
// Atomic because the override may be changed by one thread while others ask for the version. -1
// means no override.
std::atomic<int> GLegacyOverride{-1};
std::once_flag GLegacyOnce;
bool GLegacy = false;
}  // namespace

// Build numbers count only for major 10: 10 with build 19045 is older, 10 with 20348 is newer, and
// major 11 is newer whatever its build.
bool kztIsLegacyWindowsVersion(uint32_t AMajor, uint32_t ABuild) {
  return AMajor < 10 || (AMajor == 10 && ABuild < 20348);
}

void kztSetLegacyWindowsOverride(int AValue) {
  GLegacyOverride.store(AValue);
}

bool kztIsLegacyWindows() {
  const int forced = GLegacyOverride.load();
  // Looked at before the cached answer, so an override works even after the first call, and
  // setting -1 brings the cached answer back.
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

// Padded with zeros to a fixed width: 0xAB becomes 000000AB.
std::string kztSSLHex8(uint32_t AValue) {
  return Format("%08X", AValue);
}

}  // namespace kzt
