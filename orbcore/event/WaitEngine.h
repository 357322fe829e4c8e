// The ORB's wait engine: threads wait here for an Event; one waiter at a time
// polls the registered I/O sources, the others sleep (no busy waiting).
// Owned by its ORBImpl. Thread-safe; m_mutex guards the members marked so
// and is innermost: no Evaluate or HandleIO runs while it is held.
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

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
  void RegisterIOSource(IOSource* source, ErrorInfo& err);
  void UnregisterIOSource(IOSource* source);

  [[nodiscard]] std::size_t GetWaiterCountForTest();

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "WaitEngine"; }

 private:
  ~WaitEngine() override;

  // One polling turn (timeout in ms, -1: until I/O or Wake). Entered and left
  // with `lock` held; drops it while polling and handling.
  void PollTurn(std::unique_lock<std::mutex>& lock, int timeout_ms);
  void HandleReady();
  void Interrupt();

  // Constant after construction.
  int m_wake_fd = -1;  // eventfd that Wake writes while a poll is in progress

  std::mutex m_mutex;
  std::condition_variable m_cond;
  // +1 per wake-up; written with or without m_mutex, read by waiters under
  // it (see Wake for why no wake-up is lost).
  std::atomic<std::uint64_t> m_generation{0};
  std::atomic<std::size_t> m_waiters{0};  // written under m_mutex
  bool m_shutdown = false;           // guarded by m_mutex
  bool m_poller_active = false;      // guarded by m_mutex: one poller at a time
  std::vector<IOSource*> m_sources;  // guarded by m_mutex; one reference each

  // Used only by the thread that holds the polling turn (m_poller_active);
  // kept between turns so that polling does not allocate.
  std::vector<IOSource*> m_turn_sources;  // one reference each during a turn
  std::vector<pollfd> m_turn_fds;
};
