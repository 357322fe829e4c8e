/*
 * Owns the server's listeners and connections and the one timer that sweeps them. Both lists hold
 * raw pointers with one reference each, guarded by m_lock; work on a listener or connection mostly
 * happens after that lock is dropped, on lists swapped or copied out. Listen adds listeners, Adopt
 * turns a descriptor into a listed connection, and Sweep applies timeouts and drops closed
 * connections. BeginShutdown stops intake but keeps the connections listed; Close empties
 * everything and must run before destruction.
 */
#include "orbcore/transport/Acceptor.h"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/transport/Connection.h"
#include "orbcore/transport/Listener.h"
#include "orbcore/transport/SweepTimer.h"

namespace {

// A quarter of the shortest timeout, kept between 10 ms and 1 s.
std::uint32_t SweepPeriod(const TransportLimits& limits) {
  // A timeout of 0 is left out. With neither set, 4000 / 4 gives the 1000 ms ceiling; an idle
  // timeout of 200 gives 50 ms, and one of 20 gives 5, raised to 10.
  std::uint32_t shortest = 4000;
  if (limits.read_timeout_ms != 0) shortest = std::min(shortest, limits.read_timeout_ms);
  if (limits.idle_timeout_ms != 0) shortest = std::min(shortest, limits.idle_timeout_ms);
  return std::clamp<std::uint32_t>(shortest / 4, 10, 1000);
}

}  // namespace

// Only the engine gets a reference here; the sink is kept as a plain pointer.
Acceptor::Acceptor(WaitEngine* engine, RequestSink* sink, const TransportLimits& limits)
    : m_engine(engine), m_sink(sink), m_limits(limits) {
  m_engine->AddReference();
}

Acceptor::~Acceptor() {
  // Close() has dropped everything; nothing registered refers to us.
  m_engine->Release();
}

void Acceptor::Listen(const TCPEndpoint& where, TCPEndpoint& bound, ErrorInfo& err) {
  {
    CriticalSectionGuard guard(m_lock);
    if (m_shut) {
      err.SetIOPErrorFromStatus(IOPStatus::kBadInvOrder);
      return;
    }
  }
  IOPRef<Listener> listener(Listener::Open(where, this, err));
  if (!listener) return;
  {
    CriticalSectionGuard guard(m_lock);
    try {
      // Listed before it is registered, so a failed push_back leaves no registered listener
      // behind. Until release() below, the IOPRef still owns the reference and frees the listener
      // on an early return.
      m_listeners.push_back(listener.get());
    } catch (const std::bad_alloc&) {
      err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
      return;
    }
  }
  m_engine->RegisterIOSource(listener.get(), err);
  if (err.IsSet()) {
    CriticalSectionGuard guard(m_lock);
    m_listeners.pop_back();
    return;
  }
  bound = listener->GetBound();
  (void)listener.release();  // the list's reference
  if (IsTraceOn()) IOPTrace::Line(0, "Acceptor: listening on port ", bound.port);
}

void Acceptor::Adopt(int fd) {
  bool refused = false;
  {
    CriticalSectionGuard guard(m_lock);
    refused = m_shut || m_connections.size() >= m_limits.max_connections;
  }
  if (refused) {
    // Reaped first: the limit counts open connections only.
    Sweep();
    // Sweep takes m_lock itself, so the test is repeated under a new guard. With a limit of 100,
    // 100 listed and 3 of them closed, the sweep leaves 97 and the newcomer gets in.
    CriticalSectionGuard guard(m_lock);
    refused = m_shut || m_connections.size() >= m_limits.max_connections;
  }
  if (refused) {
    if (IsTraceOn()) IOPTrace::Line(0, "Acceptor: connection refused (limit or shutdown)");
    ::close(fd);
    return;
  }
  ErrorInfo err;
  IOPRef<Connection> connection(Connection::Create(fd, m_engine, m_sink, m_limits, err));
  if (!connection) return;
  CriticalSectionGuard guard(m_lock);
  try {
    m_connections.push_back(connection.get());
  } catch (const std::bad_alloc&) {
    guard.Release();
    connection->Close();
    return;
  }
  (void)connection.release();
  if (m_timer == nullptr) StartTimer();
}

// Called with m_lock held, which guards m_timer. If creation fails, m_timer stays null and the
// next adopted connection tries again.
void Acceptor::StartTimer() {
  ErrorInfo err;
  m_timer = SweepTimer::Create(this, SweepPeriod(m_limits), err);
  if (m_timer == nullptr) return;  // no timeouts, but connections still work
  m_engine->RegisterIOSource(m_timer, err);
}

void Acceptor::Sweep() {
  const std::uint64_t now = Connection::NowMs();
  std::vector<Connection*> snapshot;
  std::vector<Connection*> closed;
  {
    CriticalSectionGuard guard(m_lock);
    try {
      snapshot.reserve(m_connections.size());
      for (Connection* c : m_connections) {
        // This second reference keeps the connection alive through CheckTimeouts, which runs
        // unlocked, even if another thread drops it from the list meanwhile.
        c->AddReference();
        snapshot.push_back(c);
      }
    } catch (const std::bad_alloc&) {
      for (Connection* c : snapshot) c->Release();
      return;
    }
  }
  for (Connection* c : snapshot) c->CheckTimeouts(now);
  try {
    closed.reserve(snapshot.size());
  } catch (const std::bad_alloc&) {
    // Timeouts have been applied by now; closed connections merely stay listed until a later
    // sweep.
    for (Connection* c : snapshot) c->Release();
    return;
  }
  {
    CriticalSectionGuard guard(m_lock);
    auto gone = std::remove_if(m_connections.begin(), m_connections.end(), [&](Connection* c) {
      if (!c->IsClosed()) return false;
      // Recorded here because remove_if leaves unspecified values in the tail. A closed connection
      // is released twice below: once for the snapshot, once for the list.
      closed.push_back(c);  // reserved: at most the snapshot's size
      return true;
    });
    m_connections.erase(gone, m_connections.end());
  }
  for (Connection* c : snapshot) c->Release();
  for (Connection* c : closed) c->Release();
}

void Acceptor::StopListening(std::vector<Listener*>& listeners) {
  for (Listener* listener : listeners) {
    // Unregistered before the list's reference is dropped, so the engine is not left with a
    // listener that release may free.
    m_engine->UnregisterIOSource(listener);
    listener->Release();
  }
  listeners.clear();
}

void Acceptor::BeginShutdown() {
  std::vector<Listener*> listeners;
  std::vector<Connection*> connections;
  {
    CriticalSectionGuard guard(m_lock);
    m_shut = true;
    listeners.swap(m_listeners);
    // Copied, not swapped: the connections stay listed for Sweep or Close to drop, hence the extra
    // references.
    connections = m_connections;
    for (Connection* c : connections) c->AddReference();
  }
  StopListening(listeners);
  for (Connection* c : connections) {
    c->BeginShutdown();
    c->Release();
  }
}

void Acceptor::Close() {
  std::vector<Listener*> listeners;
  std::vector<Connection*> connections;
  SweepTimer* timer = nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    m_shut = true;
    listeners.swap(m_listeners);
    // The swap hands the lists' references to this call, so a repeated Close finds nothing to
    // release twice.
    connections.swap(m_connections);
    timer = m_timer;
    m_timer = nullptr;
  }
  StopListening(listeners);
  if (timer != nullptr) {
    m_engine->UnregisterIOSource(timer);
    timer->Release();
  }
  for (Connection* c : connections) {
    c->Close();
    c->Release();
  }
}

std::size_t Acceptor::GetConnectionCount() {
  // Not a plain getter: the sweep also applies timeouts, so asking for the count, or tracing, can
  // change the list.
  Sweep();
  CriticalSectionGuard guard(m_lock);
  return m_connections.size();
}

std::size_t Acceptor::GetListenerCount() {
  CriticalSectionGuard guard(m_lock);
  return m_listeners.size();
}

void Acceptor::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "Acceptor:");
  IOPTrace::Line(indent + 1, "misc = ", GetListenerCount(), " listeners, ", GetConnectionCount(),
                 " connections");
  IOPRoot::TraceState(indent + 1);
}
