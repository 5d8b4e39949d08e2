// Option groups that both the server and the client components build on: how
// received fragments are delivered, which outgoing queue each kind of write
// takes, and the authentication groups.
#pragma once

#include <memory>
#include <string>

#include "core/kztWebSocket_Classes.h"

namespace kzt {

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
