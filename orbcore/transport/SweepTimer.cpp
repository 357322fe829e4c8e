/*
 * Turns a kernel timer into a descriptor the wait engine can poll. Create arms it, and each
 * readable report makes HandleIO consume the expiries and run the acceptor's Sweep. The acceptor
 * reference taken in the constructor is dropped in the destructor.
 */
#include "orbcore/transport/SweepTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/transport/Acceptor.h"

SweepTimer* SweepTimer::Create(Acceptor* acceptor, std::uint32_t period_ms, ErrorInfo& err) {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  itimerspec spec{};
  spec.it_interval.tv_sec = period_ms / 1000;
  // 1500 ms becomes 1 s and 500000000 ns, as the nanosecond part must stay below one second.
  spec.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
  spec.it_value = spec.it_interval;
  ::timerfd_settime(fd, 0, &spec, nullptr);
  auto* timer = new (std::nothrow) SweepTimer(fd, acceptor);
  if (timer == nullptr) {
    ::close(fd);
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  }
  return timer;
}

SweepTimer::SweepTimer(int fd, Acceptor* acceptor) : m_fd(fd), m_acceptor(acceptor) {
  m_acceptor->AddReference();
}

SweepTimer::~SweepTimer() {
  ::close(m_fd);
  m_acceptor->Release();
}

void SweepTimer::HandleIO(short, ErrorInfo&) {
  std::uint64_t expiries = 0;
  // Reading resets the count, so the descriptor stops polling readable; several missed periods
  // lead to one Sweep.
  if (::read(m_fd, &expiries, sizeof(expiries)) <= 0) return;
  m_acceptor->Sweep();
}
