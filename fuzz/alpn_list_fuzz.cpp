// A client's ALPN list as it arrives in a hello: parsing never reads past
// its end, and every name it yields is one the wire list can carry again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/net/kztIdSSLOpenSSL.h"

using namespace kzt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> names = kztParseALPNList(data, size);
  TStringList list;
  size_t total = 0;
  for (const auto& n : names) {
    if (n.empty() || n.size() > 255) std::abort();
    list.Add(n);
    total += 1 + n.size();
  }
  if (total > size) std::abort();
  const TIdBytes wire = kztALPNWireList(list);
  if (wire.size() != total) std::abort();
  return 0;
}
