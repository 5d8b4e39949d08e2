// Option groups that both the server and the client components build on: how
// received fragments are delivered, which outgoing queue each kind of write
// takes, and the authentication groups.
#pragma once

#include <memory>
#include <string>

namespace kzt {

// How a connection delivers the frames of a fragmented message.
enum TwsFragmentedMessages { frgOnlyBuffer, frgOnlyFragmented, frgAll };

// The outgoing queue a write goes to; qmNone writes at once.
enum TwsQueueMsgLevels { qmNone, qmLevel0, qmLevel1, qmLevel2 };

class TkztWSQueue {
 public:
  virtual ~TkztWSQueue() = default;
  virtual void Assign(const TkztWSQueue& ASource) { Level = ASource.Level; }

  TwsQueueMsgLevels Level = qmNone;
};

// The queue levels of text, binary and ping writes.
class TkztWSQueueOptions {
 public:
  TkztWSQueueOptions();
  TkztWSQueueOptions(const TkztWSQueueOptions&) = delete;
  TkztWSQueueOptions& operator=(const TkztWSQueueOptions&) = delete;
  virtual ~TkztWSQueueOptions() = default;
  virtual void Assign(const TkztWSQueueOptions& ASource);

  TkztWSQueue& GetText() { return *FText; }
  const TkztWSQueue& GetText() const { return *FText; }
  void SetText(const TkztWSQueue& AValue) { FText->Assign(AValue); }
  TkztWSQueue& GetBinary() { return *FBinary; }
  const TkztWSQueue& GetBinary() const { return *FBinary; }
  void SetBinary(const TkztWSQueue& AValue) { FBinary->Assign(AValue); }
  TkztWSQueue& GetPing() { return *FPing; }
  const TkztWSQueue& GetPing() const { return *FPing; }
  void SetPing(const TkztWSQueue& AValue) { FPing->Assign(AValue); }

 private:
  std::unique_ptr<TkztWSQueue> FText;
  std::unique_ptr<TkztWSQueue> FBinary;
  std::unique_ptr<TkztWSQueue> FPing;
};

// --- Authentication groups ---

class TkztWSAuthentication_Options {
 public:
  virtual ~TkztWSAuthentication_Options() = default;
  virtual void Assign(const TkztWSAuthentication_Options& ASource) { Enabled = ASource.Enabled; }

  bool Enabled = false;
};

class TkztWSAuthentication_Basic {
 public:
  virtual ~TkztWSAuthentication_Basic() = default;
  virtual void Assign(const TkztWSAuthentication_Basic& ASource) { Enabled = ASource.Enabled; }

  bool Enabled = false;
};

class TkztWSAuthentication_Session {
 public:
  virtual ~TkztWSAuthentication_Session() = default;
  virtual void Assign(const TkztWSAuthentication_Session& ASource) { Enabled = ASource.Enabled; }

  bool Enabled = false;
};

class TkztWSAuthentication_URL {
 public:
  virtual ~TkztWSAuthentication_URL() = default;
  virtual void Assign(const TkztWSAuthentication_URL& ASource) { Enabled = ASource.Enabled; }

  bool Enabled = false;
};

class TkztWSAuthentication_Token {
 public:
  virtual ~TkztWSAuthentication_Token() = default;
  virtual void Assign(const TkztWSAuthentication_Token& ASource);

  std::string AuthName = "Bearer";
  std::string AuthToken;
  bool Enabled = false;
};

}  // namespace kzt
