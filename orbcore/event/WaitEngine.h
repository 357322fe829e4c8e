// The ORB's wait engine: threads wait here for an Event; one whose event is
// not met spins briefly, then blocks in epoll_wait on the registered I/O
// sources itself (at most a few pollers at once, the other waiters sleep;
// each source armed for one report) and handles what it gets. Owned by its
// ORBImpl. m_mutex guards the waiters, m_sources_lock the sources; neither
// is held with the other or in a call out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "orbcore/base/IOPRoot.h"

class ErrorInfo;
class Event;
class IOSource;
class ORBImpl;

class WaitEngine : public IOPRoot {
 public:
  enum class Outcome {
    kSatisfied,  // Evaluate gave 2
    kFailed,     // Evaluate gave 1 (or nonsense); err holds why
    kShutdown,   // the engine was shut down before the event was met; no status
  };

  // The most a waiter spins before it blocks (-ORBSpinMicros).
  static constexpr unsigned kMaxSpinMicros = 1000;
  // The most threads that may poll the sources at once (-ORBPollers).
  static constexpr unsigned kMaxPollers = 256;

  // Never fails: without its wake descriptors the engine still serves
  // waits, only I/O sources are refused. `spin_micros` as SetSpinMicros;
  // `max_pollers` (at most kMaxPollers) the threads that poll the sources
  // at once, spinning or blocked in epoll_wait; 0: DefaultMaxPollers().
  explicit WaitEngine(unsigned spin_micros = 0, unsigned max_pollers = 0);

  // A quarter of the cores (rounded up), at least 2: more threads in
  // epoll_wait contend for the kernel's epoll lock and rush for the same
  // reports.
  [[nodiscard]] static unsigned DefaultMaxPollers() noexcept;
  [[nodiscard]] unsigned GetMaxPollers() const noexcept { return m_max_pollers; }

  // Returns once `event` is satisfied or failed, or the engine is shut down.
  // A waiter whose event is not met polls when fewer than GetMaxPollers()
  // threads do, else sleeps until it is woken, or until the last poller
  // went off to handle a report (it then takes over: I/O stays watched).
  // The ORB argument is kept for the interface; the engine is its ORB's own.
  // A null event sets 98618. Callers that get kShutdown check their own
  // state: the event was not met.
  Outcome WaitForEvent(ORBImpl* orb, Event* event, ErrorInfo& err);

  // Makes every waiter evaluate its event again, the ones blocked in
  // epoll_wait included. Cheap when nobody waits (one atomic step, no lock).
  void Wake();
  // Announces one piece of work that any one waiter can take (a queued
  // request): one waiter is woken for it (a sleeper, else one thread in
  // epoll_wait; the pollers watch on) and the others wait on, their events unevaluated; use
  // Wake() for anything a waiter must see.
  void WakeOne();
  // Ends every present and future wait whose event is not met at once.
  void Shutdown();
  [[nodiscard]] bool IsShutdown();
  // Moves on with every Wake, WakeOne and Shutdown: a caller that read it
  // before some work can tell whether anything was announced since. I/O
  // handled moves it only through what its HandleIO announces.
  [[nodiscard]] std::uint64_t GetWakeCount();

  // How long (microseconds, at most kMaxSpinMicros; 0: never) a waiter
  // whose event is not met looks for work before it blocks: it polls the
  // sources without waiting and watches the wake count. At most half the
  // cores spin at once; a thread whose spins find nothing spins less.
  void SetSpinMicros(unsigned micros) noexcept;
  [[nodiscard]] unsigned GetSpinMicros() const noexcept {
    return m_spin_micros.load(std::memory_order_relaxed);
  }

  // The engine keeps one reference to the source until it is unregistered.
  // A descriptor epoll refuses: 98618.
  void RegisterIOSource(IOSource* source, ErrorInfo& err);
  void UnregisterIOSource(IOSource* source);

  // One epoll_wait without waiting by the calling thread, beside any other
  // pollers (perform_work: what has come in is read, and a request read is
  // served).
  void PollOnce();

  // Called from `source`'s HandleIO: re-arms the source now, so that its
  // next message can be read by another thread while this one goes on
  // with what it read (a request it dispatches), and re-arms this poll's
  // unhandled ready sources, which this thread then leaves to others.
  // Wakes nobody: the kernel wakes a polling thread for the next report.
  // Does nothing outside a HandleIO of this engine or the second time.
  void ReleasePollingTurn(IOSource* source);
  // Called from a HandleIO: whether `source` is the last ready source this
  // thread's poll reported (true outside a poll). A source that is not
  // hands its work to other threads, so that the poll's other ready
  // sources are read first.
  [[nodiscard]] bool IsLastOfTurn(IOSource* source) const noexcept;

  // Called from `source`'s HandleIO, before any ReleasePollingTurn: the
  // source is not re-armed after this HandleIO and reports nothing until
  // ResumeSource (a connection that stops reading while its peer does not
  // read, a writer with nothing left to write). Does nothing outside a
  // HandleIO of this engine for `source` (false then; true when held).
  bool HoldSource(IOSource* source);
  // Arms a source HoldSource held, once; the caller pairs the two calls
  // (a source that is armed or being handled must not be resumed, or two
  // threads would handle it at once). Nothing when it is not registered.
  void ResumeSource(IOSource* source);

  // Waiters here look for work without sleeping: up to GetMaxPollers()
  // of them poll the sources or spin. Lock-free; a hint for callers that
  // would spin on their own.
  [[nodiscard]] bool PollsOrSpins() const noexcept {
    return m_source_count.load(std::memory_order_acquire) != 0 ||
           m_spin_micros.load(std::memory_order_relaxed) != 0;
  }

  [[nodiscard]] std::size_t GetWaiterCountForTest();
  [[nodiscard]] std::size_t GetSourceCountForTest();
  // Threads holding a poller slot now (spinning or polling).
  [[nodiscard]] unsigned GetPollerCountForTest() const noexcept {
    return m_slots.load(std::memory_order_seq_cst);
  }
  // epoll_waits that reported something, and sources re-armed early by
  // ReleasePollingTurn.
  [[nodiscard]] std::uint64_t GetTurnCountForTest() const noexcept {
    return m_turns.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t GetHandOffCountForTest() const noexcept {
    return m_hand_offs.load(std::memory_order_relaxed);
  }

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "WaitEngine"; }

 private:
  ~WaitEngine() override;

  struct Turn;
  struct Entry {
    Entry(IOSource* s, int f, std::uint32_t e) : source(s), fd(f), events(e) {}
    IOSource* const source;  // one reference
    const int fd;
    const std::uint32_t events;
    // Stepped (release) before each re-arm and read (acquire) with each
    // report: what the source's last handler wrote happens before its next
    // HandleIO, the kernel's ordering made visible to the language's.
    std::atomic<std::uint32_t> arms{0};
  };

  // Blocks in epoll_wait (timeout in ms, -1: until a report) holding a
  // poller slot (`slot`), counted in m_pollers, and handles what it
  // reports. Entered with `lock` held, left with it released.
  void Poll(std::unique_lock<std::mutex>& lock, int timeout_ms, int max_events, bool& slot);
  // Spins up to this thread's budget, without a lock, holding a poller
  // slot (`slot`: taken here when free, kept when the spin found nothing):
  // true when it found something (the wake count moved or a report).
  bool Spin(std::uint64_t seen, bool& slot);
  // A poller slot when fewer than m_max_pollers are held.
  bool TakeSlot() noexcept;
  // Gives a slot back; the last one given back while the sources are
  // registered notifies a sleeper to take over.
  void LeaveSlot();
  // No slot held, sources registered and a sleeper: one is notified.
  void HandOffIfUnwatched();
  // Counts one more sleeper notified, when one is not yet (true: the caller
  // notifies one), or every sleeper (the caller notifies all). m_mutex held.
  bool SignalSleeperLocked() noexcept;
  bool SignalAllLocked() noexcept;
  // What one epoll_wait reported: the poller's and the WakeOnes' books
  // under m_mutex (`mine` WakeOnes are the caller's: 1 for a waiter), the
  // caller's slot given back when a source reported (it goes off to handle
  // it), then a reference to each reported source still registered.
  void TakeReports(Turn& turn, const void* events, int count, bool poller, std::uint64_t mine,
                   bool* slot);
  void HandleTurn(Turn& turn);
  void HandleReady(Turn& turn);
  // Arms the source registered as `id` for its next report, if it still is.
  void Rearm(std::uint64_t id);
  // Writes `count` WakeOnes to the descriptor, or takes `mine` of those
  // one report carried together and passes the others on.
  void PokeLocked(std::uint64_t count);
  void TakeWakeOneLocked(std::uint64_t mine);
  // The broadcast descriptor: raised by Wake and Shutdown while threads are
  // in epoll_wait, cleared by the last of them to return.
  void RaiseBroadcastLocked();
  bool ClearBroadcastLocked();

  // Constant after construction.
  int m_wake_one_fd = -1;   // eventfd, edge-triggered: one write, one report
  int m_broadcast_fd = -1;  // eventfd, level-triggered: every poller returns
  int m_epoll_fd = -1;      // the two eventfds and every source
  unsigned m_max_spinners = 1;
  unsigned m_max_pollers = 2;

  // The waiters' state. Never held with m_sources_lock.
  std::mutex m_mutex;
  std::condition_variable m_cond;
  // +1 per wake-up; written with or without m_mutex, read by waiters under
  // it (see Wake for why no wake-up is lost).
  std::atomic<std::uint64_t> m_generation{0};
  std::atomic<std::size_t> m_waiters{0};
  // Written under m_mutex; atomic so that a spin need not start after it.
  std::atomic<bool> m_shutdown{false};
  std::size_t m_pollers = 0;              // guarded by m_mutex: threads in epoll_wait
  // Written under m_mutex: threads on m_cond; read without it by a waiter
  // leaving, who hands off only when it may be needed.
  std::atomic<std::size_t> m_sleepers{0};
  // Guarded by m_mutex: sleepers notified that have not yet woken. A sleeper
  // notified but not yet back on m_mutex is still counted in m_sleepers; a
  // second notify_one meant for another waiter would reach nobody.
  std::size_t m_signals = 0;
  // Poller slots held: threads spinning or polling (or about to, or just
  // back from a poll with no source reported). Taken and given back
  // without m_mutex; a waiter checks it under m_mutex before it sleeps,
  // and the last one given back takes m_mutex to notify (see LeaveSlot).
  std::atomic<unsigned> m_slots{0};
  std::uint64_t m_pokes = 0;              // guarded by m_mutex: WakeOne writes not taken
  // Written under m_mutex, read by spinners without it: m_broadcast_fd is
  // raised.
  std::atomic<bool> m_broadcast_raised{false};

  // The sources: shared to look one up and re-arm it (any number of
  // pollers at once), exclusive to register or unregister, so that no
  // descriptor is re-armed after it was taken out (and perhaps reused).
  std::shared_mutex m_sources_lock;
  // Guarded by m_sources_lock: the registered sources by the id their epoll
  // entry carries (ids are never reused, so a late report for a source gone
  // is recognised), and the id of each source.
  std::unordered_map<std::uint64_t, Entry> m_by_id;
  std::unordered_map<IOSource*, std::uint64_t> m_ids;
  std::uint64_t m_next_id = 0;
  // Mirror of m_by_id.size() for the waiters, who read it under m_mutex.
  std::atomic<std::size_t> m_source_count{0};
  std::atomic<unsigned> m_spin_micros{0};
  std::atomic<unsigned> m_spinners{0};  // threads spinning now

  std::atomic<std::uint64_t> m_turns{0};
  std::atomic<std::uint64_t> m_hand_offs{0};
};
