// The ORB's wait engine: threads wait here for an Event; one waiter at a time
// holds the polling turn over the registered I/O sources (epoll, each source
// armed for one report at a time), the others sleep (no busy waiting). A
// turn costs in proportion to the sources that are ready, not to those
// registered. Owned by its ORBImpl. Thread-safe; m_mutex guards the members
// marked so and is innermost: no Evaluate or HandleIO runs while it is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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

  // Never fails: without a wake descriptor the engine still serves waits,
  // only I/O sources are refused.
  WaitEngine();

  // Returns once `event` is satisfied or failed, or the engine is shut down.
  // The ORB argument is kept for the interface; the engine is its ORB's own.
  // A null event sets 98618. Callers that get kShutdown check their own
  // state: the event was not met.
  Outcome WaitForEvent(ORBImpl* orb, Event* event, ErrorInfo& err);

  // Called for every queued request: with nobody waiting it only moves the
  // generation on (one atomic step, no lock).
  // Makes every waiter evaluate its event again (and interrupts the poller).
  // Cheap when nobody waits.
  void Wake();
  // Announces one piece of work that any one waiter can take (a queued
  // request): the poller and at most one sleeper evaluate again, so idle
  // dispatching threads are not all woken for it. The others sleep on,
  // their events unevaluated; use Wake() for anything a waiter must see.
  void WakeOne();
  // Ends every present and future wait whose event is not met at once.
  void Shutdown();
  [[nodiscard]] bool IsShutdown();
  // Moves on with every wake-up (Wake, Shutdown, an I/O turn): a caller that
  // read it before some work can tell whether anything happened since.
  [[nodiscard]] std::uint64_t GetWakeCount();

  // The engine keeps one reference to the source until it is unregistered.
  // A descriptor epoll refuses: 98618.
  void RegisterIOSource(IOSource* source, ErrorInfo& err);
  void UnregisterIOSource(IOSource* source);

  // One polling turn without waiting, unless another thread holds the turn
  // (perform_work: what has come in is read, and a request read is served).
  void PollOnce();

  // Leaders and followers: called from `source`'s HandleIO on the polling
  // thread, re-arms the source and passes the polling turn to a waiting
  // thread, so that other sources are read while this thread goes on with
  // what it read (a request it dispatches). The turn's other ready sources
  // are re-armed unhandled; the next poller sees them again. Does nothing
  // outside a HandleIO of this engine or when the turn is already passed on.
  void ReleasePollingTurn(IOSource* source);
  // Called from a HandleIO: whether `source` is the last ready source of
  // this turn (true outside a turn). A source that is not hands its work to
  // other threads and lets the turn go on to the next ready source, so
  // that one turn reads every ready source before it is passed on.
  [[nodiscard]] bool IsLastOfTurn(IOSource* source) const noexcept;

  [[nodiscard]] std::size_t GetWaiterCountForTest();
  [[nodiscard]] std::size_t GetSourceCountForTest();
  // Polling turns taken, and turns passed on by ReleasePollingTurn.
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
    IOSource* source;  // one reference
    int fd;
    std::uint32_t events;
  };

  // One polling turn (timeout in ms, -1: until I/O or Wake). Entered and left
  // with `lock` held; drops it while polling and handling.
  void PollTurn(std::unique_lock<std::mutex>& lock, int timeout_ms);
  // Takes a reference to each reported source still registered.
  void CollectReady(Turn& turn, const void* events, int count);
  void HandleReady(Turn& turn);
  // Arms the source registered as `id` for its next report, if it still is.
  void RearmLocked(std::uint64_t id);
  void Interrupt();

  // Constant after construction.
  int m_wake_fd = -1;   // eventfd that Wake writes while a poll is in progress
  int m_epoll_fd = -1;  // the wake descriptor and every source

  std::mutex m_mutex;
  std::condition_variable m_cond;
  // +1 per wake-up; written with or without m_mutex, read by waiters under
  // it (see Wake for why no wake-up is lost).
  std::atomic<std::uint64_t> m_generation{0};
  std::atomic<std::size_t> m_waiters{0};  // written under m_mutex
  bool m_shutdown = false;           // guarded by m_mutex
  bool m_poller_active = false;      // guarded by m_mutex: one poller at a time
  // Guarded by m_mutex: the registered sources by the id their epoll entry
  // carries (ids are never reused, so a late report for a source gone is
  // recognised), and the id of each source.
  std::unordered_map<std::uint64_t, Entry> m_by_id;
  std::unordered_map<IOSource*, std::uint64_t> m_ids;
  std::uint64_t m_next_id = 0;

  std::atomic<std::uint64_t> m_turns{0};
  std::atomic<std::uint64_t> m_hand_offs{0};
};
