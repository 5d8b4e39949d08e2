/*
 * Logs a connection's status changes and traffic to a file on the way through the intercept chain.
 * Each buffer is turned into text with its secrets masked and, if asked, its line breaks made
 * visible; the buffer itself then goes on to the next link unchanged. The record passes through
 * the log class's own line format to a sink, which holds the descriptor and a lock. A server log
 * shares one sink among its accepted connections, so their records meet in one file, told apart by
 * the peer at the start of each line.
 */
#include "platform/net/IdLogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdTCPConnection.h"

namespace kzt {

namespace {

const char* const kEOL = "\r\n";

std::string PeerID(TIdTCPConnection* AConnection) {
  TIdSocketHandle* binding = AConnection ? AConnection->Binding() : nullptr;
  if (!binding) return {};
  return binding->PeerIP + ":" + std::to_string(binding->PeerPort);
}

}  // namespace

std::string IdLogDateTimeText(TDateTime ADateTime) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", ADateTime);
}

// ---- TIdLogFileSink ----

TIdLogFileSink::~TIdLogFileSink() {
  Close();
}

void TIdLogFileSink::Open(const std::string& AFileName) {
  std::lock_guard<std::mutex> lock(FLock);
  // The handle is reset at once: if the new open fails, a later Close must not close a descriptor
  // number that may by then belong to something else.
  if (FHandle >= 0) {
    ::close(FHandle);
    FHandle = -1;
  }
  // An empty name sets ENOENT itself, so it fails through the same throw, with a matching reason,
  // as a name the system refuses. An existing file is appended to.
  int h = AFileName.empty()
              ? (errno = ENOENT, -1)
              : ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (h < 0) throw EFOpenError("Cannot open file \"" + AFileName + "\". " + std::strerror(errno));
  FHandle = h;
}

void TIdLogFileSink::Close() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

bool TIdLogFileSink::IsOpen() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FHandle >= 0;
}

bool TIdLogFileSink::Write(const std::string& AText) {
  // Held over the whole loop, so a record that takes several write calls is not mixed with another
  // thread's record.
  std::lock_guard<std::mutex> lock(FLock);
  if (FHandle < 0) return false;
  const char* p = AText.data();
  size_t left = AText.size();
  while (left > 0) {
    ssize_t n = ::write(FHandle, p, left);
    if (n < 0) {
      // A signal before any byte was written is no failure; the same bytes are tried again. Other
      // errors return false, possibly with part of the text already in the file.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// ---- TIdLogBase ----

void TIdLogBase::SetActive(bool AValue) {
  std::lock_guard<std::mutex> lock(FActiveLock);
  if (AValue == FActive.load(std::memory_order_acquire)) return;
  if (AValue) {
    // Opened before the flag is set: when Open raises, the log stays inactive and a later call can
    // try again. Switching off goes the other way round, so new traffic stops logging before the
    // file closes.
    Open();
    FActive.store(true, std::memory_order_release);
  } else {
    FActive.store(false, std::memory_order_release);
    Close();
  }
}

void TIdLogBase::Connect(TIdTCPConnection* AConnection) {
  if (GetActive()) LogStatus("Connected.");
  TIdConnectionIntercept::Connect(AConnection);
}

void TIdLogBase::Disconnect() {
  if (GetActive()) LogStatus("Disconnected.");
  TIdConnectionIntercept::Disconnect();
}

void TIdLogBase::Receive(TIdBytes& ABuffer) {
  // Logged before the call to the base class, so the record shows the bytes as they reached this
  // link, before later links can change them.
  if (GetActive()) LogReceivedData(Stamp(), DataText(ABuffer));
  TIdConnectionIntercept::Receive(ABuffer);
}

void TIdLogBase::Send(TIdBytes& ABuffer) {
  if (GetActive()) LogSentData(Stamp(), DataText(ABuffer));
  TIdConnectionIntercept::Send(ABuffer);
}

std::string TIdLogBase::Stamp() const {
  return LogTime ? IdLogDateTimeText(Now()) : std::string();
}

// "a\r\nb\n" becomes "a<EOL>b<LF>". A CR that is the last byte is written as <CR>, since no LF can
// be seen after it.
std::string IdLogEscapeLineBreaks(std::string_view AData) {
  std::string out;
  out.reserve(AData.size());
  for (size_t i = 0; i < AData.size(); ++i) {
    const char c = AData[i];
    if (c == '\r' && i + 1 < AData.size() && AData[i + 1] == '\n') {
      out += "<EOL>";
      ++i;
    } else if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kSecretNames[] = {"password", "client_secret", "access_token",
                                             "refresh_token", "id_token"};

char Lower(char C) {
  return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

// Only AText is folded to lower case, so AWord must be given in lower case.
bool SameTextAt(std::string_view AText, size_t AAt, std::string_view AWord) {
  if (AAt + AWord.size() > AText.size()) return false;
  for (size_t i = 0; i < AWord.size(); ++i)
    if (Lower(AText[AAt + i]) != AWord[i]) return false;
  return true;
}

bool IsNameChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' ||
         C == '-';
}

}  // namespace

// One pass with two positions: at scans ahead, while i marks the first byte not yet copied to out.
// "password=x&a=1" becomes "password=[redacted]&a=1", and text without secrets is copied whole by
// the last append.
std::string IdLogRedactSecrets(std::string_view AData) {
  std::string out;
  out.reserve(AData.size());
  size_t i = 0;
  // Copies up to AEnd, then the mark in place of the secret up to ASkipTo.
  auto redact = [&](size_t AEnd, size_t ASkipTo) {
    out.append(AData.substr(i, AEnd - i));
    out.append(kRedacted);
    i = ASkipTo;
  };
  size_t at = 0;
  while (at < AData.size()) {
    const char c = AData[at];
    // Header lines: the credentials after the scheme.
    const bool lineStart = at == 0 || AData[at - 1] == '\n';
    if (lineStart) {
      size_t name = at;
      if (SameTextAt(AData, name, "proxy-")) name += 6;
      if (SameTextAt(AData, name, "authorization:")) {
        size_t v = name + 14;
        while (v < AData.size() && AData[v] == ' ') ++v;
        size_t end = AData.find_first_of("\r\n", v);
        if (end == std::string_view::npos) end = AData.size();
        size_t blank = AData.find(' ', v);
        // "Authorization: Basic abc" keeps "Basic" and masks "abc". A value with no blank before
        // the line end has no scheme to keep and is masked whole.
        const size_t from = blank != std::string_view::npos && blank < end ? blank + 1 : v;
        if (from < end) redact(from, end);
        // Stops on the line break itself, so the scan still passes the LF and recognises the next
        // line's start.
        at = end;
        continue;
      }
    }
    // Parameters and JSON members: a known name, not part of a longer one.
    if (IsNameChar(c) && (at == 0 || !IsNameChar(AData[at - 1]))) {
      size_t nameEnd = at;
      while (nameEnd < AData.size() && IsNameChar(AData[nameEnd])) ++nameEnd;
      bool secret = false;
      for (std::string_view word : kSecretNames)
        secret |= nameEnd - at == word.size() && SameTextAt(AData, at, word);
      if (secret) {
        size_t v = nameEnd;
        if (v < AData.size() && AData[v] == '=') {
          // query or form: up to the next separator
          ++v;
          size_t end = AData.find_first_of("& \t\r\n#\"", v);
          if (end == std::string_view::npos) end = AData.size();
          if (end > v) redact(v, end);
          at = end;
          continue;
        }
        if (v < AData.size() && AData[v] == '"') {
          // a JSON member: the string after the colon
          ++v;
          while (v < AData.size() && (AData[v] == ' ' || AData[v] == '\t')) ++v;
          if (v < AData.size() && AData[v] == ':') {
            ++v;
            while (v < AData.size() && (AData[v] == ' ' || AData[v] == '\t')) ++v;
            if (v < AData.size() && AData[v] == '"') {
              // A backslash skips two characters, so an escaped quote does not end the value. A
              // backslash at the very end overshoots by one, hence the min below; a string with no
              // closing quote is masked to the end of the data.
              size_t end = ++v;
              while (end < AData.size() && AData[end] != '"') end += AData[end] == '\\' ? 2 : 1;
              end = std::min(end, AData.size());
              if (end > v) redact(v, end);
              at = end;
              continue;
            }
          }
        }
      }
      at = nameEnd;
      continue;
    }
    ++at;
  }
  out.append(AData.substr(std::min(i, AData.size())));
  return out;
}

std::string TIdLogBase::DataText(const TIdBytes& ABuffer) const {
  const std::string_view raw(reinterpret_cast<const char*>(ABuffer.data()), ABuffer.size());
  // Masking must come before escaping: it finds header lines and their ends by the real CR and LF,
  // which escaping replaces.
  const std::string data = IdLogRedactSecrets(raw);
  if (!ReplaceCRLF) return data;
  return IdLogEscapeLineBreaks(data);
}

// ---- TIdLogFile ----

TIdLogFile::~TIdLogFile() {
  FFile.Close();
}

void TIdLogFile::Open() {
  FFile.Open(Filename);
}

void TIdLogFile::Close() {
  FFile.Close();
}

void TIdLogFile::LogStatus(const std::string& AText) {
  // Status lines take their own time stamp; data lines get theirs from the caller. Without LogTime
  // the stamp is empty and the line reads "Stat : Connected."
  LogWriteString("Stat " + Stamp() + ": " + AText + kEOL);
}

void TIdLogFile::LogReceivedData(const std::string& AText, const std::string& AData) {
  LogWriteString("Recv " + AText + ": " + AData + kEOL);
}

void TIdLogFile::LogSentData(const std::string& AText, const std::string& AData) {
  LogWriteString("Sent " + AText + ": " + AData + kEOL);
}

void TIdLogFile::LogWriteString(const std::string& AText) {
  FFile.Write(AText);
}

// ---- TIdServerInterceptLogFile ----

TIdServerInterceptLogFile::TIdServerInterceptLogFile()
    : FFile(std::make_shared<TIdLogFileSink>()) {}

TIdServerInterceptLogFile::~TIdServerInterceptLogFile() {
  // Connections still holding the sink keep the object alive, but their writes return false from
  // here on.
  FFile->Close();
}

void TIdServerInterceptLogFile::SetActive(bool AValue) {
  std::lock_guard<std::mutex> lock(FActiveLock);
  if (AValue == FActive.load(std::memory_order_acquire)) return;
  if (AValue) {
    FFile->Open(Filename);
    FActive.store(true, std::memory_order_release);
  } else {
    FActive.store(false, std::memory_order_release);
    FFile->Close();
  }
}

std::shared_ptr<TIdConnectionIntercept> TIdServerInterceptLogFile::Accept(
    TIdTCPConnection* AConnection) {
  auto result = std::make_shared<TIdServerInterceptLogFileConnection>(*this, AConnection);
  // Settings are copied at accept, so changing them on the server log affects only connections
  // accepted later.
  result->LogTime = LogTime;
  result->ReplaceCRLF = ReplaceCRLF;
  result->SetActive(true);
  return result;
}

void TIdServerInterceptLogFile::LogWriteString(const std::string& AText) {
  FFile->Write(AText);
}

// ---- TIdServerInterceptLogFileConnection ----

TIdServerInterceptLogFileConnection::TIdServerInterceptLogFileConnection(
    TIdServerInterceptLogFile& AServerLog, TIdTCPConnection* AConnection)
    : FFile(AServerLog.FFile), FConnectionID(PeerID(AConnection)) {}

void TIdServerInterceptLogFileConnection::LogStatus(const std::string& AText) {
  LogWriteString(FConnectionID + " Stat " + Stamp() + ": " + AText + kEOL);
}

void TIdServerInterceptLogFileConnection::LogReceivedData(const std::string& AText,
                                                          const std::string& AData) {
  LogWriteString(FConnectionID + " Recv " + AText + ": " + AData + kEOL);
}

void TIdServerInterceptLogFileConnection::LogSentData(const std::string& AText,
                                                      const std::string& AData) {
  LogWriteString(FConnectionID + " Sent " + AText + ": " + AData + kEOL);
}

void TIdServerInterceptLogFileConnection::LogWriteString(const std::string& AText) {
  FFile->Write(AText);
}

}  // namespace kzt
