#include "core/kztWebSocket_Classes_LogFile.h"

#include <typeinfo>

#include "platform/Classes.h"

namespace kzt {

namespace {

const char* const kEOL = "\r\n";

// The first link of the chain of exactly class T. The log may stand behind
// another intercept (a throttle), so the whole chain is searched.
template <class T>
T* FindLog(TIdConnectionIntercept* AIntercept) {
  for (TIdConnectionIntercept* link = AIntercept; link; link = link->Intercept.get())
    if (typeid(*link) == typeid(T)) return static_cast<T*>(link);
  return nullptr;
}

// A decoded payload is one line of the log whatever it holds: its line
// breaks are written as marks, as in the raw lines, so a peer cannot forge
// lines of its own.
std::string FrameText(TOpcode AOpcode, const std::string& APayload) {
  return std::string("[") + kztOpcodeLogName(AOpcode) + "] " + IdLogEscapeLineBreaks(APayload);
}

// The whole content of AStream from its start; the position is left at AEnd
// (-1: where it was).
std::string StreamText(TStream& AStream, int64_t AEnd) {
  int64_t position = AStream.GetPosition();
  int64_t size = AStream.GetSize();
  std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
  AStream.SetPosition(0);
  int64_t n = text.empty() ? 0 : AStream.Read(text.data(), static_cast<int64_t>(text.size()));
  text.resize(static_cast<size_t>(n > 0 ? n : 0));
  AStream.SetPosition(AEnd < 0 ? position : AEnd);
  return text;
}

}  // namespace

void TkztWSLogFile::Assign(const TkztSocketLogFile& ASource) {
  if (auto* source = dynamic_cast<const TkztWSLogFile*>(&ASource))
    UnMaskFrames = source->UnMaskFrames;
  TkztTCPLogFile::Assign(ASource);
}

const char* kztOpcodeLogName(TOpcode AOpcode) {
  switch (AOpcode) {
    case opContinuation:
      return "continuation";
    case opText:
      return "text";
    case opBinary:
      return "binary";
    case opClose:
      return "close";
    case opPing:
      return "ping";
    case opPong:
      return "pong";
    default:
      return "none";
  }
}

// ---- TkztIdLogFileBase ----

void TkztIdLogFileBase::LogWriteString(const std::string& AText) {
  std::lock_guard<std::mutex> lock(FLock);
  TIdLogFile::LogWriteString(AText);
}

void TkztIdLogFileBase::LogSendString(const std::string& AText) {
  LogSentData(IdLogDateTimeText(Now()), AText);
}

void TkztIdLogFileBase::LogSendDecodedString(const std::string& AText) {
  LogWriteString("Sent " + IdLogDateTimeText(Now()) + ": " + AText + kEOL);
}

void TkztIdLogFileBase::LogRecvString(const std::string& AText) {
  LogReceivedData(IdLogDateTimeText(Now()), AText);
}

void TkztIdLogFileBase::LogRecvDecodedString(const std::string& AText) {
  LogWriteString("Recv " + IdLogDateTimeText(Now()) + ": " + AText + kEOL);
}

// ---- TkztWSIdLogFileClient ----

void TkztWSIdLogFileClient::Send(TIdBytes& ABuffer) {
  if (!UnMaskFrames.load() || SentData.load())
    TkztIdLogFileClient::Send(ABuffer);
  else
    TIdConnectionIntercept::Send(ABuffer);  // not logged, but passed on down the chain
}

// ---- TkztWSIdLogFileServer ----

std::shared_ptr<TIdConnectionIntercept> TkztWSIdLogFileServer::Accept(
    TIdTCPConnection* AConnection) {
  auto result = std::make_shared<TkztWSIdLogFileServerConnection>(*this, AConnection);
  result->LogTime = LogTime;
  result->ReplaceCRLF = ReplaceCRLF;
  result->UnMaskFrames = UnMaskFrames.load();
  result->SetActive(true);
  return result;
}

// ---- TkztWSIdLogFileServerConnection ----

void TkztWSIdLogFileServerConnection::LogRecvDecodedString(const std::string& AText) {
  LogWriteString(ConnectionID() + " <<-- " + IdLogDateTimeText(Now()) + ": " + AText + kEOL);
}

// ---- connection hooks ----

void kztLogReceivedFrame(TIdConnectionIntercept* AIntercept, TOpcode AOpcode, TStream& AStream) {
  auto* log = FindLog<TkztWSIdLogFileServerConnection>(AIntercept);
  if (!log || !log->UnMaskFrames.load()) return;
  log->LogRecvDecodedString(FrameText(AOpcode, StreamText(AStream, 0)));
}

KZT_HOT_PATH void kztLogSentTextFrame(TIdConnectionIntercept* AIntercept, TOpcode AOpcode,
                                      const std::string& AText, bool /*AFragment*/) {
  auto* log = FindLog<TkztWSIdLogFileClient>(AIntercept);
  if (!log || !log->UnMaskFrames.load()) return;
  log->LogSendDecodedString(FrameText(AOpcode, AText));
}

void kztLogSentStreamFrame(TIdConnectionIntercept* AIntercept, TOpcode AOpcode, TStream& AStream,
                           bool /*AFragment*/) {
  auto* log = FindLog<TkztWSIdLogFileClient>(AIntercept);
  if (!log || !log->UnMaskFrames.load()) return;
  log->LogSendDecodedString(FrameText(AOpcode, StreamText(AStream, -1)));
}

void kztSetLogSentData(TIdConnectionIntercept* AIntercept, bool ASentData) {
  if (auto* log = FindLog<TkztWSIdLogFileClient>(AIntercept)) log->SentData = ASentData;
}

}  // namespace kzt
