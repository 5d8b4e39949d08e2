// The plain-TCP server IO handler on the epoll engine (also chosen by the
// completion-port setting, whose options it takes).
#pragma once

#include "io/kztIndy_IOHandler_IO_Server.h"

namespace kzt {

class TkztIdServerIOHandlerIOCP : public TkztIdServerIOHandlerIO {
 public:
  ~TkztIdServerIOHandlerIOCP() override;

  // 0 or less reads as 1.
  int GetAcceptExMultiplier() const { return FAcceptExMultiplier <= 0 ? 1 : FAcceptExMultiplier; }
  void SetAcceptExMultiplier(int AValue) { FAcceptExMultiplier = AValue; }
  // Milliseconds; 0 or less reads as 10000.
  int GetTimeOut() const { return FTimeOut <= 0 ? 10000 : FTimeOut; }
  void SetTimeOut(int AValue) { FTimeOut = AValue; }

  std::shared_ptr<TkztIndy_IOHandler_IO> CreateClientIOHandler(TIdYarn* AYarn) override;

 protected:
  std::unique_ptr<TkztIndy_IO_Engine> CreateIOEngine() override;

 private:
  int FAcceptExMultiplier = 0;
  int FTimeOut = 0;
};

}  // namespace kzt
