// SweepTimer: a periodic timer (timerfd) the wait engine polls like a
// socket; each expiry runs its acceptor's Sweep, which applies the
// connections' timeouts. Holds one reference to the acceptor.
#pragma once

#include <cstdint>

#include "orbcore/event/IOSource.h"

class Acceptor;
class ErrorInfo;

class SweepTimer final : public IOSource {
 public:
  // Null with a status when no timer can be made.
  [[nodiscard]] static SweepTimer* Create(Acceptor* acceptor, std::uint32_t period_ms,
                                          ErrorInfo& err);

  int GetPollFd() override { return m_fd; }
  short GetPollEvents() override { return POLLIN; }
  void HandleIO(short revents, ErrorInfo& err) override;

  const char* GetIOPClassName() const override { return "SweepTimer"; }

 private:
  SweepTimer(int fd, Acceptor* acceptor);
  ~SweepTimer() override;

  const int m_fd;
  Acceptor* const m_acceptor;
};
