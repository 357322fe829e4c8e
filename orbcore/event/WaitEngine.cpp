#include "orbcore/event/WaitEngine.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <thread>
#include <tuple>
#include <utility>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceStatus.h"
#include "orbcore/event/Event.h"
#include "orbcore/event/IOSource.h"

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR &&
                  EPOLLHUP == POLLHUP && EPOLLPRI == POLLPRI,
              "epoll's event bits are poll's");

namespace {

// The epoll ids of the two wake descriptors; source ids run from 1 up.
constexpr std::uint64_t kWakeOneId = 0;
constexpr std::uint64_t kBroadcastId = std::numeric_limits<std::uint64_t>::max();
// Reports a blocked waiter takes from one epoll_wait. With more (the
// requests of all but the last would be queued for other threads:
// Connection, IsLastOfTurn) each extra report costs a sleeper's wake-up;
// with the poller slots capped, one report each served 8-16 % more pings
// than four (echo_server, 8 threads, 8 clients) at less CPU per call.
constexpr int kEventsPerPoll = 1;
// A spinning thread whose spins found nothing halves its budget, down to
// 1/16 of it; one that found work spins the whole budget again.
constexpr unsigned kMaxSpinShift = 4;

thread_local void* t_turn = nullptr;  // the WaitEngine::Turn this thread handles
thread_local unsigned t_spin_shift = 0;

bool AddWakeDescriptor(int epoll_fd, int fd, std::uint32_t events, std::uint64_t id) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return fd >= 0 && ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void PauseBriefly() noexcept {
  for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

}  // namespace

WaitEngine::WaitEngine(unsigned spin_micros, unsigned max_pollers) {
  m_wake_one_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_broadcast_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_epoll_fd >= 0 &&
      (!AddWakeDescriptor(m_epoll_fd, m_wake_one_fd, EPOLLIN | EPOLLET, kWakeOneId) ||
       !AddWakeDescriptor(m_epoll_fd, m_broadcast_fd, EPOLLIN, kBroadcastId))) {
    // Waits are still served (on the condition variable); only I/O sources
    // are refused.
    ::close(m_epoll_fd);
    m_epoll_fd = -1;
  }
  m_max_spinners = std::max(1u, std::thread::hardware_concurrency() / 2);
  m_max_pollers = max_pollers == 0 ? DefaultMaxPollers() : std::min(max_pollers, kMaxPollers);
  SetSpinMicros(spin_micros);
}

unsigned WaitEngine::DefaultMaxPollers() noexcept {
  // Measured on 15 cores (echo_server, 8 client threads, ping): 4 pollers
  // served 99-130k calls/s at 8 dispatch threads and 72-88k at 16, 3 and 6
  // fewer, 2 the least; uncapped, 16 threads fell to 47-56k.
  return std::max(2u, (std::thread::hardware_concurrency() + 3) / 4);
}

WaitEngine::~WaitEngine() {
  for (auto& [id, entry] : m_by_id) entry.source->Release();
  if (m_epoll_fd >= 0) ::close(m_epoll_fd);
  if (m_wake_one_fd >= 0) ::close(m_wake_one_fd);
  if (m_broadcast_fd >= 0) ::close(m_broadcast_fd);
}

void WaitEngine::SetSpinMicros(unsigned micros) noexcept {
  m_spin_micros.store(std::min(micros, kMaxSpinMicros), std::memory_order_relaxed);
}

WaitEngine::Outcome WaitEngine::WaitForEvent(ORBImpl* /*orb*/, Event* event, ErrorInfo& err) {
  if (event == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return Outcome::kFailed;
  }
  // Counted before the first read of the generation (see Wake).
  m_waiters.fetch_add(1, std::memory_order_seq_cst);
  int result = Event::kWait;
  Outcome outcome = Outcome::kShutdown;
  bool may_spin = true;
  bool slot = false;  // this thread holds a poller slot
  for (;;) {
    // Read the generation before evaluating: a Wake() during Evaluate moves
    // it on, and the check under the lock then evaluates again instead of
    // blocking through that wake-up.
    const std::uint64_t seen = m_generation.load(std::memory_order_seq_cst);
    result = event->Evaluate();
    if (result == Event::kSatisfied) {
      outcome = Outcome::kSatisfied;
      break;
    }
    if (result != Event::kWait) {
      result = Event::kFailed;
      outcome = Outcome::kFailed;
      break;
    }
    // Once per block: a spin that found nothing is followed by a block.
    if (may_spin) {
      may_spin = false;
      if (Spin(seen, slot)) {
        may_spin = true;
        continue;
      }
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_generation.load(std::memory_order_seq_cst) != seen) continue;
    if (m_shutdown.load(std::memory_order_relaxed)) break;
    may_spin = true;
    // While a broadcast is raised the level-triggered descriptor would end
    // every epoll_wait at once: a waiter that has seen the broadcast's
    // generation sleeps until the last poller has cleared it.
    auto may_poll = [&] {
      return m_source_count.load(std::memory_order_relaxed) != 0 &&
             !m_broadcast_raised.load(std::memory_order_relaxed);
    };
    // Counted a sleeper before it looks at the slots: a slot given back
    // meanwhile either shows here or its giver sees this sleeper (both
    // seq_cst) and notifies under m_mutex (LeaveSlot).
    m_sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (may_poll() && (slot || TakeSlot())) {
      m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
      slot = true;
      Poll(lock, -1, kEventsPerPoll, slot);
      continue;
    }
    // No slot while asleep, and no hand-off for it: without sources there
    // is nothing to watch, and a raised broadcast is cleared by its last
    // poller, who notifies every sleeper.
    if (slot) m_slots.fetch_sub(1, std::memory_order_seq_cst);
    slot = false;
    auto woken = [&] {
      return m_generation.load(std::memory_order_seq_cst) != seen ||
             m_shutdown.load(std::memory_order_relaxed) ||
             (may_poll() && m_slots.load(std::memory_order_seq_cst) < m_max_pollers);
    };
    while (!woken()) {
      m_cond.wait(lock);
      if (m_signals > 0) --m_signals;  // this one has heard its notification
    }
    m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    m_signals = std::min(m_signals, m_sleepers.load(std::memory_order_relaxed));
  }
  // Off to what the event stands for: a slot held goes back, and a thread
  // woken to take over polling that does not passes that on.
  if (slot) {
    LeaveSlot();
  } else {
    HandOffIfUnwatched();
  }
  m_waiters.fetch_sub(1, std::memory_order_seq_cst);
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
  bool sleepers = false;
  {
    // A waiter checks the generation and then sleeps or counts itself a
    // poller under m_mutex: once we have held it, each one either saw the
    // new generation, or sleeps now and hears the notification, or is
    // counted and the raised descriptor ends its epoll_wait. A spinner
    // reads the generation between its pauses.
    std::lock_guard<std::mutex> guard(m_mutex);
    RaiseBroadcastLocked();
    sleepers = SignalAllLocked();
  }
  if (sleepers) m_cond.notify_all();
}

bool WaitEngine::SignalSleeperLocked() noexcept {
  if (m_sleepers.load(std::memory_order_relaxed) <= m_signals) return false;
  ++m_signals;
  return true;
}

bool WaitEngine::SignalAllLocked() noexcept {
  m_signals = m_sleepers.load(std::memory_order_relaxed);
  return m_signals > 0;
}

bool WaitEngine::TakeSlot() noexcept {
  unsigned held = m_slots.load(std::memory_order_seq_cst);
  do {
    if (held >= m_max_pollers) return false;
  } while (!m_slots.compare_exchange_weak(held, held + 1, std::memory_order_seq_cst));
  return true;
}

void WaitEngine::LeaveSlot() {
  m_slots.fetch_sub(1, std::memory_order_seq_cst);
  HandOffIfUnwatched();
}

void WaitEngine::HandOffIfUnwatched() {
  // A sleeper counts itself before it looks at the slots, and a slot is
  // given back before this looks at the sleepers: one of the two sees the
  // other. Under m_mutex the sleeper either took a slot or waits.
  if (m_slots.load(std::memory_order_seq_cst) != 0 ||
      m_sleepers.load(std::memory_order_seq_cst) == 0 ||
      m_source_count.load(std::memory_order_seq_cst) == 0) {
    return;
  }
  bool notify = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    notify = m_slots.load(std::memory_order_seq_cst) == 0 && SignalSleeperLocked();
  }
  if (notify) m_cond.notify_one();
}

void WaitEngine::WakeOne() {
  // As Wake, but one thread is woken: the waiter it reaches evaluates
  // after the work was made visible, for the same reasons.
  m_generation.fetch_add(1, std::memory_order_seq_cst);
  if (m_waiters.load(std::memory_order_seq_cst) == 0) return;
  bool notify = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // A sleeper already notified evaluates once: another WakeOne needs
    // another sleeper, else a poller.
    notify = SignalSleeperLocked();
    // Each write is one edge: the kernel ends one thread's epoll_wait. No
    // more than one write is outstanding per poller: a burst of requests
    // does not leave a queue of wake-ups behind once they are taken.
    if (!notify && m_pokes < m_pollers) PokeLocked(1);
  }
  if (notify) m_cond.notify_one();
}

void WaitEngine::Shutdown() {
  bool sleepers = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_shutdown.store(true, std::memory_order_relaxed);
    m_generation.fetch_add(1, std::memory_order_seq_cst);
    RaiseBroadcastLocked();
    sleepers = SignalAllLocked();
  }
  if (sleepers) m_cond.notify_all();
}

bool WaitEngine::IsShutdown() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_shutdown.load(std::memory_order_relaxed);
}

std::uint64_t WaitEngine::GetWakeCount() { return m_generation.load(std::memory_order_seq_cst); }

void WaitEngine::RaiseBroadcastLocked() {
  // Level-triggered: the kernel ends one epoll_wait for it, and, since the
  // descriptor stays readable, the next one after each return, until every
  // counted poller has returned. No poller is added while it is raised.
  if (m_pollers == 0 || m_broadcast_raised.load(std::memory_order_relaxed)) return;
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) is readable already; nothing is lost.
  [[maybe_unused]] ssize_t n = ::write(m_broadcast_fd, &one, sizeof(one));
  m_broadcast_raised.store(true, std::memory_order_release);
}

bool WaitEngine::ClearBroadcastLocked() {
  if (m_pollers != 0 || !m_broadcast_raised.load(std::memory_order_relaxed)) return false;
  std::uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(m_broadcast_fd, &value, sizeof(value));
  m_broadcast_raised.store(false, std::memory_order_release);
  return SignalAllLocked();  // the ones who sat the broadcast out may poll again
}

void WaitEngine::PokeLocked(std::uint64_t count) {
  // A full counter (EAGAIN) is readable already; nothing is lost.
  [[maybe_unused]] ssize_t n = ::write(m_wake_one_fd, &count, sizeof(count));
  m_pokes += count;
}

void WaitEngine::TakeWakeOneLocked(std::uint64_t mine) {
  // WakeOne writes that came before anyone took the report make one
  // report: this thread takes `mine` of them and passes the others on as
  // one write (one more edge, one more thread), as far as threads poll.
  std::uint64_t value = 0;
  if (::read(m_wake_one_fd, &value, sizeof(value)) != sizeof(value)) return;
  m_pokes = m_pokes > value ? m_pokes - value : 0;
  if (value <= mine) return;
  const std::uint64_t free = m_pollers > m_pokes ? m_pollers - m_pokes : 0;
  const std::uint64_t rest = std::min<std::uint64_t>(value - mine, free);
  if (rest > 0) PokeLocked(rest);
}

void WaitEngine::RegisterIOSource(IOSource* source, ErrorInfo& err) {
  if (source == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  if (m_epoll_fd < 0) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return;
  }
  bool first = false;
  {
    std::unique_lock<std::shared_mutex> guard(m_sources_lock);
    if (m_ids.count(source) != 0) return;
    const std::uint64_t id = ++m_next_id;
    const int fd = source->GetPollFd();
    const auto events =
        static_cast<std::uint32_t>(static_cast<unsigned short>(source->GetPollEvents()));
    try {
      m_ids.emplace(source, id);
      m_by_id.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                      std::forward_as_tuple(source, fd, events));
    } catch (const std::bad_alloc&) {
      m_ids.erase(source);
      err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
      return;
    }
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
      m_ids.erase(source);
      m_by_id.erase(id);
      err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
      return;
    }
    source->AddReference();
    first = m_by_id.size() == 1;
    m_source_count.store(m_by_id.size(), std::memory_order_seq_cst);
  }
  if (!first) return;  // the waiters poll already
  // A waiter looks at the count under m_mutex before it sleeps: once we
  // have held it, each one either saw the source or sleeps and is told.
  bool sleepers = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    sleepers = SignalAllLocked();
  }
  if (sleepers) m_cond.notify_all();
}

void WaitEngine::UnregisterIOSource(IOSource* source) {
  IOSource* dropped = nullptr;
  {
    std::unique_lock<std::shared_mutex> guard(m_sources_lock);
    auto it = m_ids.find(source);
    if (it == m_ids.end()) return;
    auto entry = m_by_id.find(it->second);
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, entry->second.fd, nullptr);
    dropped = entry->second.source;
    m_by_id.erase(entry);
    m_ids.erase(it);
    m_source_count.store(m_by_id.size(), std::memory_order_seq_cst);
  }
  dropped->Release();  // outside the lock: may run the source's destructor
}

void WaitEngine::Rearm(std::uint64_t id) {
  // Shared: a source unregistered meanwhile may have had its descriptor
  // closed and reused, which must not be armed under this id.
  std::shared_lock<std::shared_mutex> guard(m_sources_lock);
  auto it = m_by_id.find(id);
  if (it == m_by_id.end()) return;
  it->second.arms.fetch_add(1, std::memory_order_release);
  epoll_event event{};
  event.events = it->second.events | EPOLLONESHOT;
  event.data.u64 = id;
  ::epoll_ctl(m_epoll_fd, EPOLL_CTL_MOD, it->second.fd, &event);
}

// The sources one epoll_wait reported, one reference each; on the polling
// thread's stack.
struct WaitEngine::Turn {
  static constexpr int kMaxReady = 64;
  WaitEngine* engine = nullptr;
  IOSource* sources[kMaxReady];
  std::uint64_t ids[kMaxReady];
  short revents[kMaxReady];
  int count = 0;
  int current = 0;        // the source being handled
  bool released = false;  // ReleasePollingTurn re-armed the rest
  bool held = false;      // HoldSource: the current source stays unarmed
  bool wake_one = false;  // the WakeOne descriptor reported
  [[nodiscard]] bool HasWork() const noexcept { return count > 0 || wake_one; }
};

void WaitEngine::Poll(std::unique_lock<std::mutex>& lock, int timeout_ms, int max_events,
                      bool& slot) {
  ++m_pollers;
  lock.unlock();
  epoll_event events[Turn::kMaxReady];
  const int ready = ::epoll_wait(m_epoll_fd, events, max_events, timeout_ms);
  Turn turn;
  turn.engine = this;
  TakeReports(turn, events, ready > 0 ? ready : 0, true, 1, &slot);
  HandleTurn(turn);
}

bool WaitEngine::Spin(std::uint64_t seen, bool& slot) {
  const unsigned micros = m_spin_micros.load(std::memory_order_relaxed);
  if (micros == 0 || m_shutdown.load(std::memory_order_relaxed)) return false;
  unsigned spinning = m_spinners.load(std::memory_order_relaxed);
  do {
    if (spinning >= m_max_spinners) return false;  // the others block at once
  } while (!m_spinners.compare_exchange_weak(spinning, spinning + 1, std::memory_order_acq_rel));
  // A spinner is a poller: without a free slot it goes to sleep instead.
  if (!slot && !TakeSlot()) {
    m_spinners.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  slot = true;
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::nanoseconds((std::uint64_t{micros} * 1000) >> t_spin_shift);
  Turn turn;
  turn.engine = this;
  bool found = false;
  do {
    if (m_generation.load(std::memory_order_seq_cst) != seen) {
      found = true;
      break;
    }
    // A raised broadcast would be reported to every look; it means a
    // Wake, which the generation shows.
    if (m_source_count.load(std::memory_order_relaxed) != 0 &&
        !m_broadcast_raised.load(std::memory_order_acquire)) {
      epoll_event event{};
      if (::epoll_wait(m_epoll_fd, &event, 1, 0) > 0) {
        TakeReports(turn, &event, 1, false, 1, &slot);
        found = turn.HasWork();
        break;
      }
    }
    PauseBriefly();
  } while (std::chrono::steady_clock::now() < until);
  m_spinners.fetch_sub(1, std::memory_order_acq_rel);
  t_spin_shift = found ? 0 : std::min(t_spin_shift + 1, kMaxSpinShift);
  HandleTurn(turn);
  return found;
}

void WaitEngine::PollOnce() {
  if (m_source_count.load(std::memory_order_acquire) == 0 || IsShutdown()) return;
  epoll_event events[Turn::kMaxReady];
  const int ready = ::epoll_wait(m_epoll_fd, events, Turn::kMaxReady, 0);
  if (ready <= 0) return;
  Turn turn;
  turn.engine = this;
  // Not a waiter: WakeOnes reported here go on to the waiters.
  TakeReports(turn, events, ready, false, 0, nullptr);
  HandleTurn(turn);
}

void WaitEngine::TakeReports(Turn& turn, const void* reported, int count, bool poller,
                             std::uint64_t mine, bool* slot) {
  const auto* events = static_cast<const epoll_event*>(reported);
  bool wake_one = false;
  bool source = false;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t id = events[i].data.u64;
    wake_one = wake_one || id == kWakeOneId;
    source = source || (id != kWakeOneId && id != kBroadcastId);
  }
  // Off to handle a source (perhaps a long dispatch): no longer a poller.
  // The last one out has a sleeper take over (as LeaveSlot, under the
  // lock taken here anyway).
  bool last = false;
  if (slot != nullptr && *slot && source) {
    *slot = false;
    last = m_slots.fetch_sub(1, std::memory_order_seq_cst) == 1;
  }
  if (poller || wake_one || last) {
    bool cleared = false;
    bool hand_off = false;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (poller) {
        --m_pollers;
        cleared = ClearBroadcastLocked();
      }
      if (wake_one) TakeWakeOneLocked(mine);
      hand_off = last && m_slots.load(std::memory_order_seq_cst) == 0 && SignalSleeperLocked();
    }
    if (cleared) {
      m_cond.notify_all();
    } else if (hand_off) {
      m_cond.notify_one();
    }
  }
  turn.wake_one = wake_one && mine > 0;
  if (count == 0) return;
  m_turns.fetch_add(1, std::memory_order_relaxed);
  std::shared_lock<std::shared_mutex> guard(m_sources_lock);
  for (int i = 0; i < count; ++i) {
    const std::uint64_t id = events[i].data.u64;
    // The broadcast is seen through the generation.
    if (id == kBroadcastId || id == kWakeOneId) continue;
    auto it = m_by_id.find(id);
    if (it == m_by_id.end()) continue;  // unregistered since it was reported
    (void)it->second.arms.load(std::memory_order_acquire);
    it->second.source->AddReference();
    turn.sources[turn.count] = it->second.source;
    turn.ids[turn.count] = id;
    // epoll's event bits are poll's (EPOLLIN == POLLIN, ...).
    turn.revents[turn.count] = static_cast<short>(events[i].events & 0xFFFF);
    ++turn.count;
  }
}

void WaitEngine::HandleTurn(Turn& turn) {
  if (turn.count == 0) return;
  HandleReady(turn);
  for (int i = 0; i < turn.count; ++i) turn.sources[i]->Release();
}

void WaitEngine::HandleReady(Turn& turn) {
  void* const outer = t_turn;
  t_turn = &turn;
  for (int i = 0; i < turn.count && !turn.released; ++i) {
    turn.current = i;
    turn.held = false;  // each source's own
    IOSource* source = turn.sources[i];
    ErrorInfo err;
    source->HandleIO(turn.revents[i], err);
    if (err.IsSet()) {
      IOPTrace::Error("WaitEngine: I/O source failed, status ", TraceStatus(err.GetStatus()));
      UnregisterIOSource(source);
      continue;
    }
    if (turn.released) break;  // re-armed by ReleasePollingTurn
    if (turn.held) continue;  // armed again by ResumeSource
    Rearm(turn.ids[i]);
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
  // The sources handled before this one were re-armed after their
  // HandleIO; this one and the unhandled ones go to other pollers now.
  turn->released = true;
  for (int i = turn->current; i < turn->count; ++i) Rearm(turn->ids[i]);
  m_hand_offs.fetch_add(1, std::memory_order_relaxed);
}

bool WaitEngine::HoldSource(IOSource* source) {
  auto* turn = static_cast<Turn*>(t_turn);
  if (turn == nullptr || turn->engine != this || turn->released) return false;
  if (turn->sources[turn->current] != source) return false;
  turn->held = true;
  return true;
}

void WaitEngine::ResumeSource(IOSource* source) {
  std::uint64_t id = 0;
  {
    std::shared_lock<std::shared_mutex> guard(m_sources_lock);
    auto it = m_ids.find(source);
    if (it == m_ids.end()) return;
    id = it->second;
  }
  // Unregistered in between: Rearm finds no entry and does nothing.
  Rearm(id);
}

std::size_t WaitEngine::GetSourceCountForTest() {
  std::shared_lock<std::shared_mutex> guard(m_sources_lock);
  return m_by_id.size();
}

std::size_t WaitEngine::GetWaiterCountForTest() {
  return m_waiters.load(std::memory_order_seq_cst);
}

void WaitEngine::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  std::size_t waiters = 0;
  std::size_t sources = 0;
  bool shutdown = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    waiters = m_waiters.load(std::memory_order_relaxed);
    sources = m_source_count.load(std::memory_order_relaxed);
    shutdown = m_shutdown.load(std::memory_order_relaxed);
  }
  TraceBlock block;
  IOPTrace::Line(indent, "WaitEngine:");
  IOPTrace::Line(indent + 1, "state = ", waiters, " ", sources, " ", shutdown ? 1 : 0);
  IOPRoot::TraceState(indent + 1);
}
