#include "platform/net/IdTCPClient.h"

#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdSocketOptions.h"

namespace kzt {

namespace {
// How long a tunnel's negotiation may wait for the proxy when neither a
// connect nor a read time-out is set.
constexpr int kTunnelTimeoutMS = 30000;
}  // namespace

TIdTCPClient::TIdTCPClient() = default;

TIdTCPClient::~TIdTCPClient() {
  try {
    Disconnect(false);
  } catch (...) {
  }
}

void TIdTCPClient::SetIPVersion(TIdIPVersion AValue) {
  if (AValue == FIPVersion) return;
  if (IOHandler && IOHandler->Opened())
    throw EIdCannotSetIPVersionWhenConnected("Cannot change IP version when connected");
  FIPVersion = AValue;
}

void TIdTCPClient::Connect(const std::string& AHost, TIdPort APort) {
  Host = AHost;
  Port = APort;
  Connect();
}

void TIdTCPClient::AbortConnect() {
  FAbortConnect.store(true);
  // Wakes a wait on the socket; a Connect that has not reached its socket
  // yet sees the flag before it connects.
  if (TIdIOHandler* handler = FConnecting.load()) handler->AbortTransport();
}

namespace {

// Adds the proxy's address to a failure of the way through it, so that an
// unreachable or refusing proxy is told apart from the server behind it.
[[noreturn]] void RethrowNamingProxy(const TIdCustomTransparentProxy& AProxy, const char* AStage) {
  try {
    throw;
  } catch (Exception& E) {
    E.Message = std::string(AStage) + " " + AProxy.Host + ":" + std::to_string(AProxy.Port) + ": " +
                E.Message;
    throw;
  }
}

}  // namespace

void TIdTCPClient::Connect() {
  struct TAbortReset {
    std::atomic<bool>& Flag;
    std::atomic<TIdIOHandler*>& Handler;
    ~TAbortReset() {
      Handler.store(nullptr);
      Flag.store(false);
    }
  } abortReset{FAbortConnect, FConnecting};
  auto checkAbort = [this] {
    if (FAbortConnect.load()) throw EIdClosedSocket("The connect was aborted.");
  };
  if (IOHandler && IOHandler->Opened()) throw EIdAlreadyConnected("Already connected.");
  if (!IOHandler) IOHandler = std::make_shared<TIdIOHandlerStack>();
  FConnecting.store(IOHandler.get());
  TIdCustomTransparentProxy* proxy =
      TransparentProxy && TransparentProxy->GetEnabled() ? TransparentProxy : nullptr;
  auto* socket = Socket();
  if (!socket) throw EIdException("The IO handler is not a socket handler");
  IOHandler->ReadTimeout = ReadTimeout;
  FDisconnectDone.store(false);
  DoStatus(hsConnecting, "Connecting to " + Host + ".");
  TIdSocketHandle& binding = socket->OpenForConnect();  // reuses the handler for a new socket
  binding.IPVersion = FIPVersion;
  binding.AllocateSocket();
  try {
    binding.IP = BoundIP;
    binding.Port = BoundPort;
    binding.ClientPortMin = BoundPortMin;
    binding.ClientPortMax = BoundPortMax;
    binding.ReuseSocket = ReuseSocket;
    if (!BoundIP.empty() || BoundPort != 0 || BoundPortMin != 0 || BoundPortMax != 0)
      binding.Bind();
    IdSetNagle(binding.Handle(), UseNagle);
    binding.SetLingerState(LingerState);
    checkAbort();
    if (proxy) {
      try {
        binding.Connect(proxy->Host, proxy->Port, ConnectTimeout);
      } catch (...) {
        RethrowNamingProxy(*proxy, "Could not connect to the proxy");
      }
    } else {
      binding.Connect(Host, Port, ConnectTimeout);
    }
    checkAbort();
  } catch (...) {
    binding.CloseSocket();
    throw;
  }
  if (IOHandler->Intercept) IOHandler->Intercept->Connect(this);
  if (proxy) {
    // The negotiation goes through the intercepts, so the log shows it.
    const int timeout = ConnectTimeout > 0 ? ConnectTimeout
                        : ReadTimeout > 0  ? ReadTimeout
                                           : kTunnelTimeoutMS;
    try {
      DoStatus(hsConnecting, "Opening a tunnel to " + Host + " through " + proxy->Host + ".");
      try {
        proxy->OpenTunnel(*IOHandler, Host, Port, timeout);
      } catch (...) {
        checkAbort();
        RethrowNamingProxy(*proxy, "Through the proxy");
      }
    } catch (...) {
      if (IOHandler->Intercept) IOHandler->Intercept->Disconnect();
      binding.CloseSocket();
      throw;
    }
  }
  try {
    checkAbort();
    socket->ConnectClient(Host);
    checkAbort();
  } catch (...) {
    if (IOHandler->Intercept) IOHandler->Intercept->Disconnect();
    binding.CloseSocket();
    throw;
  }
  DoStatus(hsConnected, "Connected.");
  if (OnConnected) OnConnected();
}

}  // namespace kzt
