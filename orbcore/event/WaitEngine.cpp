#include "orbcore/event/WaitEngine.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/event/Event.h"
#include "orbcore/event/IOSource.h"

WaitEngine::WaitEngine() { m_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

WaitEngine::~WaitEngine() {
  for (IOSource* source : m_sources) source->Release();
  if (m_wake_fd >= 0) ::close(m_wake_fd);
}

WaitEngine::Outcome WaitEngine::WaitForEvent(ORBImpl* /*orb*/, Event* event, ErrorInfo& err) {
  if (event == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return Outcome::kFailed;
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  m_waiters.fetch_add(1, std::memory_order_seq_cst);
  // An event that is met at once still gives the I/O sources one turn, so
  // that "wait once, then look" (perform_work) also reads the network.
  if (!m_poller_active && !m_sources.empty()) PollTurn(lock, 0);
  int result = Event::kWait;
  Outcome outcome = Outcome::kShutdown;
  for (;;) {
    // Read the generation before evaluating: a Wake() during Evaluate moves
    // it on, and the check below then evaluates again instead of sleeping
    // through that wake-up.
    const std::uint64_t seen = m_generation.load(std::memory_order_seq_cst);
    lock.unlock();
    result = event->Evaluate();
    lock.lock();
    if (result == Event::kSatisfied) {
      outcome = Outcome::kSatisfied;
      break;
    }
    if (result != Event::kWait) {
      result = Event::kFailed;
      outcome = Outcome::kFailed;
      break;
    }
    if (m_generation.load(std::memory_order_seq_cst) != seen) continue;
    if (m_shutdown) break;
    if (!m_poller_active && !m_sources.empty()) {
      PollTurn(lock, -1);
      continue;
    }
    m_cond.wait(lock, [&] {
      return m_generation.load(std::memory_order_seq_cst) != seen || m_shutdown ||
             (!m_poller_active && !m_sources.empty());
    });
  }
  m_waiters.fetch_sub(1, std::memory_order_seq_cst);
  lock.unlock();
  if (outcome == Outcome::kFailed) event->ValidateStateAfterError(err);
  event->Notify(outcome == Outcome::kShutdown ? Event::kWait : result);
  return outcome;
}

void WaitEngine::Wake() {
  // The work the caller made visible comes before this step. A waiter
  // counts itself before it reads the generation, so when the count still
  // reads 0 here every later waiter reads the new generation and evaluates
  // after the work (both sides seq_cst: one of them sees the other).
  m_generation.fetch_add(1, std::memory_order_seq_cst);
  if (m_waiters.load(std::memory_order_seq_cst) == 0) return;
  bool interrupt = false;
  {
    // A waiter checks the generation and goes to sleep under m_mutex: once
    // we have held it, each one either saw the new generation or sleeps
    // now and hears the notification.
    std::lock_guard<std::mutex> guard(m_mutex);
    interrupt = m_poller_active;
  }
  m_cond.notify_all();
  if (interrupt) Interrupt();
}

void WaitEngine::WakeOne() {
  // As Wake, but one notification: the waiter it reaches evaluates after
  // the work was made visible, for the same reasons.
  m_generation.fetch_add(1, std::memory_order_seq_cst);
  if (m_waiters.load(std::memory_order_seq_cst) == 0) return;
  bool interrupt = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    interrupt = m_poller_active;
  }
  m_cond.notify_one();
  if (interrupt) Interrupt();
}

void WaitEngine::Shutdown() {
  bool interrupt = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_shutdown = true;
    m_generation.fetch_add(1, std::memory_order_seq_cst);
    interrupt = m_poller_active;
  }
  m_cond.notify_all();
  if (interrupt) Interrupt();
}

bool WaitEngine::IsShutdown() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_shutdown;
}

std::uint64_t WaitEngine::GetWakeCount() { return m_generation.load(std::memory_order_seq_cst); }

void WaitEngine::Interrupt() {
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) already means "interrupted"; nothing is lost.
  [[maybe_unused]] ssize_t n = ::write(m_wake_fd, &one, sizeof(one));
}

void WaitEngine::RegisterIOSource(IOSource* source, ErrorInfo& err) {
  if (source == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  bool interrupt = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_wake_fd < 0) {
      err.SetIOPErrorFromStatus(IOPStatus::kInternal);
      return;
    }
    if (std::find(m_sources.begin(), m_sources.end(), source) != m_sources.end()) return;
    source->AddReference();
    m_sources.push_back(source);
    m_generation.fetch_add(1, std::memory_order_seq_cst);
    interrupt = m_poller_active;  // the poller's descriptor set is now stale
  }
  m_cond.notify_all();  // someone waiting may now take the polling turn
  if (interrupt) Interrupt();
}

void WaitEngine::UnregisterIOSource(IOSource* source) {
  IOSource* dropped = nullptr;
  bool interrupt = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = std::find(m_sources.begin(), m_sources.end(), source);
    if (it == m_sources.end()) return;
    dropped = *it;
    m_sources.erase(it);
    interrupt = m_poller_active;  // the poller's descriptor set is now stale
  }
  if (interrupt) Interrupt();
  dropped->Release();  // outside the lock: may run the source's destructor
}

void WaitEngine::PollTurn(std::unique_lock<std::mutex>& lock, int timeout_ms) {
  m_poller_active = true;
  m_turn_sources = m_sources;
  for (IOSource* source : m_turn_sources) source->AddReference();
  lock.unlock();

  m_turn_fds.clear();
  m_turn_fds.push_back(pollfd{m_wake_fd, POLLIN, 0});
  for (IOSource* source : m_turn_sources) {
    m_turn_fds.push_back(pollfd{source->GetPollFd(), source->GetPollEvents(), 0});
  }
  const int ready = ::poll(m_turn_fds.data(), m_turn_fds.size(), timeout_ms);
  if (ready > 0) HandleReady();
  for (IOSource* source : m_turn_sources) source->Release();
  m_turn_sources.clear();

  lock.lock();
  m_poller_active = false;
  // I/O may have queued requests or completed replies: every waiter looks
  // again, and one of them takes the next polling turn.
  m_generation.fetch_add(1, std::memory_order_seq_cst);
  m_cond.notify_all();
}

void WaitEngine::HandleReady() {
  if (m_turn_fds[0].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(m_wake_fd, &count, sizeof(count));
  }
  for (std::size_t i = 1; i < m_turn_fds.size(); ++i) {
    if (m_turn_fds[i].revents == 0) continue;
    IOSource* source = m_turn_sources[i - 1];
    ErrorInfo err;
    source->HandleIO(m_turn_fds[i].revents, err);
    if (!err.IsSet()) continue;
    if (IsTraceOn()) IOPTrace::Line(0, "WaitEngine: I/O source failed, status ", err.GetStatus());
    UnregisterIOSource(source);
  }
}

std::size_t WaitEngine::GetWaiterCountForTest() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_waiters.load(std::memory_order_relaxed);
}

void WaitEngine::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  std::size_t waiters = 0;
  std::size_t sources = 0;
  bool shutdown = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    waiters = m_waiters.load(std::memory_order_relaxed);
    sources = m_sources.size();
    shutdown = m_shutdown;
  }
  TraceBlock block;
  IOPTrace::Line(indent, "WaitEngine:");
  IOPTrace::Line(indent + 1, "state = ", waiters, " ", sources, " ", shutdown ? 1 : 0);
  IOPRoot::TraceState(indent + 1);
}
