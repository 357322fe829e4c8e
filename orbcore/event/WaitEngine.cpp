#include "orbcore/event/WaitEngine.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/event/Event.h"
#include "orbcore/event/IOSource.h"

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR &&
                  EPOLLHUP == POLLHUP && EPOLLPRI == POLLPRI,
              "epoll's event bits are poll's");

WaitEngine::WaitEngine() {
  m_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;  // source ids start at 1
  if (m_wake_fd < 0 || m_epoll_fd < 0 ||
      ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, m_wake_fd, &event) != 0) {
    // Waits are still served; only I/O sources are refused.
    if (m_epoll_fd >= 0) ::close(m_epoll_fd);
    m_epoll_fd = -1;
  }
}

WaitEngine::~WaitEngine() {
  for (auto& [id, entry] : m_by_id) entry.source->Release();
  if (m_epoll_fd >= 0) ::close(m_epoll_fd);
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
  if (!m_poller_active && !m_by_id.empty()) PollTurn(lock, 0);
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
    if (!m_poller_active && !m_by_id.empty()) {
      PollTurn(lock, -1);
      continue;
    }
    m_cond.wait(lock, [&] {
      return m_generation.load(std::memory_order_seq_cst) != seen || m_shutdown ||
             (!m_poller_active && !m_by_id.empty());
    });
  }
  m_waiters.fetch_sub(1, std::memory_order_seq_cst);
  lock.unlock();
  if (outcome == Outcome::kFailed) event->ValidateStateAfterError(err);
  event->Notify(outcome == Outcome::kShutdown ? Event::kWait : result);
  return outcome;
}

void WaitEngine::PollOnce() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_poller_active || m_by_id.empty() || m_shutdown) return;
  PollTurn(lock, 0);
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
  if (m_wake_fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(m_wake_fd, &one, sizeof(one));
}

void WaitEngine::RegisterIOSource(IOSource* source, ErrorInfo& err) {
  if (source == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  std::unique_lock<std::mutex> guard(m_mutex);
  if (m_epoll_fd < 0) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return;
  }
  if (m_ids.count(source) != 0) return;
  const std::uint64_t id = ++m_next_id;
  Entry entry{source, source->GetPollFd(),
              static_cast<std::uint32_t>(static_cast<unsigned short>(source->GetPollEvents()))};
  try {
    m_ids.emplace(source, id);
    m_by_id.emplace(id, entry);
  } catch (const std::bad_alloc&) {
    m_ids.erase(source);
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  epoll_event event{};
  event.events = entry.events | EPOLLONESHOT;
  event.data.u64 = id;
  if (::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, entry.fd, &event) != 0) {
    m_ids.erase(source);
    m_by_id.erase(id);
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  source->AddReference();
  // A running turn's epoll set has the source at once; without a poller a
  // sleeper must wake to take the turn.
  m_generation.fetch_add(1, std::memory_order_seq_cst);
  guard.unlock();
  m_cond.notify_all();
}

void WaitEngine::UnregisterIOSource(IOSource* source) {
  IOSource* dropped = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_ids.find(source);
    if (it == m_ids.end()) return;
    auto entry = m_by_id.find(it->second);
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, entry->second.fd, nullptr);
    dropped = entry->second.source;
    m_by_id.erase(entry);
    m_ids.erase(it);
  }
  dropped->Release();  // outside the lock: may run the source's destructor
}

void WaitEngine::RearmLocked(std::uint64_t id) {
  auto it = m_by_id.find(id);
  if (it == m_by_id.end()) return;
  epoll_event event{};
  event.events = it->second.events | EPOLLONESHOT;
  event.data.u64 = id;
  ::epoll_ctl(m_epoll_fd, EPOLL_CTL_MOD, it->second.fd, &event);
}

// The sources one turn reported, one reference each; on the polling
// thread's stack, since a turn passed on runs beside the next one.
struct WaitEngine::Turn {
  static constexpr int kMaxReady = 64;
  WaitEngine* engine = nullptr;
  IOSource* sources[kMaxReady];
  std::uint64_t ids[kMaxReady];
  short revents[kMaxReady];
  int count = 0;
  int current = 0;        // the source being handled
  bool released = false;  // the turn was passed on (ReleasePollingTurn)
};

namespace {
thread_local void* t_turn = nullptr;  // the WaitEngine::Turn this thread handles
}  // namespace

void WaitEngine::PollTurn(std::unique_lock<std::mutex>& lock, int timeout_ms) {
  m_poller_active = true;
  lock.unlock();
  m_turns.fetch_add(1, std::memory_order_relaxed);

  epoll_event events[Turn::kMaxReady];
  const int ready = ::epoll_wait(m_epoll_fd, events, Turn::kMaxReady, timeout_ms);
  Turn turn;
  turn.engine = this;
  if (ready > 0) {
    CollectReady(turn, events, ready);
    HandleReady(turn);
  }

  lock.lock();
  if (turn.released) {
    // The turn was passed on (and a follower told) mid-turn: whatever this
    // thread did since, it announced itself (a queued request wakes a loop).
    // Waking every sleeper here would cost each request a herd.
    lock.unlock();
    for (int i = 0; i < turn.count; ++i) turn.sources[i]->Release();
    lock.lock();
    return;
  }
  for (int i = 0; i < turn.count; ++i) RearmLocked(turn.ids[i]);
  m_poller_active = false;
  // I/O may have queued requests or completed replies: every waiter looks
  // again, and one of them takes the next polling turn.
  m_generation.fetch_add(1, std::memory_order_seq_cst);
  lock.unlock();
  for (int i = 0; i < turn.count; ++i) turn.sources[i]->Release();
  lock.lock();
  m_cond.notify_all();
}

void WaitEngine::CollectReady(Turn& turn, const void* reported, int count) {
  const auto* events = static_cast<const epoll_event*>(reported);
  bool woken = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (int i = 0; i < count; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == 0) {
        woken = true;
        continue;
      }
      auto it = m_by_id.find(id);
      if (it == m_by_id.end()) continue;  // unregistered since it was reported
      it->second.source->AddReference();
      turn.sources[turn.count] = it->second.source;
      turn.ids[turn.count] = id;
      // epoll's event bits are poll's (EPOLLIN == POLLIN, ...).
      turn.revents[turn.count] = static_cast<short>(events[i].events & 0xFFFF);
      ++turn.count;
    }
  }
  if (woken) {
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(m_wake_fd, &value, sizeof(value));
  }
}

void WaitEngine::HandleReady(Turn& turn) {
  void* const outer = t_turn;
  t_turn = &turn;
  for (int i = 0; i < turn.count && !turn.released; ++i) {
    turn.current = i;
    IOSource* source = turn.sources[i];
    ErrorInfo err;
    source->HandleIO(turn.revents[i], err);
    if (!err.IsSet()) continue;
    if (IsTraceOn()) IOPTrace::Line(0, "WaitEngine: I/O source failed, status ", err.GetStatus());
    UnregisterIOSource(source);
  }
  t_turn = outer;
}

bool WaitEngine::IsLastOfTurn(IOSource* source) const noexcept {
  const auto* turn = static_cast<const Turn*>(t_turn);
  if (turn == nullptr || turn->engine != this || turn->sources[turn->current] != source) {
    return true;
  }
  return turn->current + 1 >= turn->count;
}

void WaitEngine::ReleasePollingTurn(IOSource* source) {
  auto* turn = static_cast<Turn*>(t_turn);
  if (turn == nullptr || turn->engine != this || turn->released) return;
  if (turn->sources[turn->current] != source) return;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    turn->released = true;
    for (int i = turn->current; i < turn->count; ++i) RearmLocked(turn->ids[i]);
    // The sources handled before this one are armed again now too.
    for (int i = 0; i < turn->current; ++i) RearmLocked(turn->ids[i]);
    m_poller_active = false;
    m_generation.fetch_add(1, std::memory_order_seq_cst);
  }
  m_hand_offs.fetch_add(1, std::memory_order_relaxed);
  // One sleeper is enough: it finds the turn free and takes it.
  m_cond.notify_one();
}

std::size_t WaitEngine::GetSourceCountForTest() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_by_id.size();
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
    sources = m_by_id.size();
    shutdown = m_shutdown;
  }
  TraceBlock block;
  IOPTrace::Line(indent, "WaitEngine:");
  IOPTrace::Line(indent + 1, "state = ", waiters, " ", sources, " ", shutdown ? 1 : 0);
  IOPRoot::TraceState(indent + 1);
}
