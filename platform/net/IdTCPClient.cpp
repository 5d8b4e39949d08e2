#include "platform/net/IdTCPClient.h"

#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdSocketOptions.h"

namespace kzt {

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

void TIdTCPClient::Connect() {
  if (IOHandler && IOHandler->Opened()) throw EIdAlreadyConnected("Already connected.");
  if (!IOHandler) IOHandler = std::make_shared<TIdIOHandlerStack>();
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
    binding.Connect(Host, Port, ConnectTimeout);
  } catch (...) {
    binding.CloseSocket();
    throw;
  }
  if (IOHandler->Intercept) IOHandler->Intercept->Connect(this);
  DoStatus(hsConnected, "Connected.");
  if (OnConnected) OnConnected();
}

}  // namespace kzt
