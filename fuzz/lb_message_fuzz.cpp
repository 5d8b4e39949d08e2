// The three reading roads of the load-balancer records: the framed text
// message, the framed binary message and the JSON records. What a text
// message reads, it writes back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/kztWebSocket_LoadBalancer_Message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace kzt;
  if (ASize == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(AData) + 1, ASize - 1);
  try {
    switch (AData[0] % 3) {
      case 0: {
        TkztWSLoadBalancerMessage m;
        m.Read(text);
        std::string again;
        try {
          again = m.Write();
        } catch (const Exception&) {
          return 0;  // escaping made the JSON part too long to frame
        }
        TkztWSLoadBalancerMessage r;
        r.Read(again);
        if (r.Guid != m.Guid || r.Channel != m.Channel || r.Protocol != m.Protocol ||
            r.Include != m.Include || r.Exclude != m.Exclude || r.Text != m.Text)
          __builtin_trap();
        break;
      }
      case 1: {
        TStringStream s(text);
        TkztWSLoadBalancerBinary b;
        b.Read(s);
        if (s.GetPosition() > s.GetSize()) __builtin_trap();
        break;
      }
      default: {
        TkztWSLoadBalancerClientConnection c;
        c.Read(text);
        TkztWSLoadBalancerServerBinding b;
        b.Read(text);
        TkztWSLoadBalancerServerData d;
        d.Read(text);
        break;
      }
    }
  } catch (const Exception&) {
  }
  return 0;
}
