#include "orbcore/transport/Acceptor.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceStatus.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/giop/GIOPHeader.h"
#include "orbcore/transport/Connection.h"
#include "orbcore/transport/Listener.h"
#include "orbcore/transport/PeerAddress.h"
#include "orbcore/transport/SweepTimer.h"

namespace {

// A quarter of the shortest timeout, kept between 10 ms and 1 s.
std::uint32_t SweepPeriod(const TransportLimits& limits) {
  std::uint32_t shortest = std::min<std::uint32_t>(4000, limits.write_timeout_ms);
  if (limits.read_timeout_ms != 0) shortest = std::min(shortest, limits.read_timeout_ms);
  if (limits.idle_timeout_ms != 0) shortest = std::min(shortest, limits.idle_timeout_ms);
  return std::clamp<std::uint32_t>(shortest / 4, 10, 1000);
}

TransportLimits WithConnectionLimit(TransportLimits limits) {
  if (limits.max_connections == 0) limits.max_connections = Acceptor::DefaultMaxConnections();
  return limits;
}

// The most a descriptor limit is raised to when the hard one is unlimited.
constexpr rlim_t kMostDescriptors = rlim_t{1} << 20;

}  // namespace

std::uint32_t Acceptor::DefaultMaxConnections() {
  static std::once_flag raised;
  std::call_once(raised, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t want = limit.rlim_max == RLIM_INFINITY ? kMostDescriptors : limit.rlim_max;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
      limit.rlim_cur = want;
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  const rlim_t now = std::min(limit.rlim_cur, kMostDescriptors);
  // Listeners, the engine, files and the writers of slow peers need theirs.
  const rlim_t reserve = std::max<rlim_t>(32, now / 8);
  return now > reserve ? static_cast<std::uint32_t>(now - reserve) : 1;
}

Acceptor::Acceptor(WaitEngine* engine, RequestSink* sink, const TransportLimits& limits)
    : m_engine(engine),
      m_sink(sink),
      m_limits(WithConnectionLimit(limits)),
      m_budget(new PeerMemoryBudget(limits.max_peer_memory)) {  // its one reference ours
  m_engine->AddReference();
  m_budget->SetReclaimer(this);
}

Acceptor::~Acceptor() {
  // Close() has dropped everything; nothing registered refers to us.
  m_budget->SetReclaimer(nullptr);
  m_budget->Release();
  m_engine->Release();
}

void Acceptor::Listen(const TCPEndpoint& where, TCPEndpoint& bound, ErrorInfo& err,
                      std::string& why) {
  {
    CriticalSectionGuard guard(m_lock);
    if (m_shut) {
      why = "the ORB is shutting down";
      err.SetIOPErrorFromStatus(IOPStatus::kBadInvOrder);
      return;
    }
  }
  IOPRef<Listener> listener(Listener::Open(where, this, err, why));
  if (!listener) return;
  {
    CriticalSectionGuard guard(m_lock);
    try {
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
  if (IOPTrace::IsAt(TraceLevel::kConnections)) IOPTrace::Line(0, "listening on port ", bound.port);
}

void Acceptor::Adopt(int fd) {
  bool shut = false;
  bool full = false;
  {
    CriticalSectionGuard guard(m_lock);
    shut = m_shut;
    full = m_connections.size() >= m_limits.max_connections;
  }
  if (!shut && full) {
    // Reaped first: the limit counts open connections only.
    Sweep();
    CriticalSectionGuard guard(m_lock);
    shut = m_shut;
    full = m_connections.size() >= m_limits.max_connections;
  }
  if (shut || (full && !EndIdlest())) {
    if (IOPTrace::IsAt(TraceLevel::kConnections)) {
      IOPTrace::Line(0, "connection refused: peer ", PeerAddress::Of(fd).c_str(),
                     shut ? " (shutting down)" : " (at the connection limit, none idle)");
    }
    Refuse(fd);
    return;
  }
  ErrorInfo err;
  IOPRef<Connection> connection(
      Connection::Create(fd, m_engine, m_sink, m_limits, m_budget, err));
  if (!connection) {
    IOPTrace::Error("connection not taken: status ", TraceStatus(err.GetStatus()));
    return;
  }
  if (IOPTrace::IsAt(TraceLevel::kConnections)) {
    IOPTrace::Line(0, "connection opened: peer ", connection->Peer(), ", fd ", fd);
  }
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

bool Acceptor::EndIdlest() {
  IOPRef<Connection> idlest;
  {
    CriticalSectionGuard guard(m_lock);
    std::uint64_t oldest = 0;
    for (Connection* c : m_connections) {
      if (!c->IsIdle()) continue;
      const std::uint64_t last = c->GetLastActivityMs();
      if (!idlest || last < oldest) {
        idlest = IOPRef<Connection>::Share(c);
        oldest = last;
      }
    }
  }
  if (!idlest) return false;
  if (IOPTrace::IsAt(TraceLevel::kConnections)) {
    IOPTrace::Line(0, "connection limit reached: ending the idlest, peer ", idlest->Peer());
  }
  // Idle: its CloseConnection goes at once, and it closes. Had a request
  // come in between, it ends once that is answered; the new one is taken
  // either way.
  idlest->BeginShutdown();
  Sweep();
  return true;
}

void Acceptor::Refuse(int fd) {
  // A reset would look like a broken server; a CloseConnection tells a
  // client to come back. What it sent already is read first, so that the
  // close is an orderly one, not a reset for unread octets.
  std::uint8_t sink[4096];
  while (::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
  }
  GIOPHeader close;
  close.version = {1, 0};
  close.type = GIOP::MessageType::kCloseConnection;
  std::uint8_t octets[GIOP::kHeaderSize];
  close.Write(octets);
  (void)::send(fd, octets, sizeof(octets), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

Connection* Acceptor::TakeLargestHolder(const Connection* asking, std::size_t asking_would_hold) {
  CriticalSectionGuard guard(m_lock);
  Connection* largest = nullptr;
  std::size_t most = asking_would_hold;
  for (Connection* c : m_connections) {
    if (c == asking || c->IsClosed()) continue;
    const std::size_t held = c->GetHeldOctets();
    if (held > most) {
      largest = c;
      most = held;
    }
  }
  if (largest != nullptr) largest->AddReference();
  return largest;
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
    for (Connection* c : snapshot) c->Release();
    return;
  }
  {
    CriticalSectionGuard guard(m_lock);
    auto gone = std::remove_if(m_connections.begin(), m_connections.end(), [&](Connection* c) {
      if (!c->IsClosed()) return false;
      closed.push_back(c);  // reserved: at most the snapshot's size
      return true;
    });
    m_connections.erase(gone, m_connections.end());
  }
  for (Connection* c : snapshot) c->Release();
  // A queue a closing thread could not have is let go of here at the
  // latest: the requests it keeps hold their connection.
  for (Connection* c : closed) {
    c->LetGoOfQueue();
    c->Release();
  }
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
  m_budget->SetReclaimer(nullptr);  // connections may outlive us
  std::vector<Listener*> listeners;
  std::vector<Connection*> connections;
  SweepTimer* timer = nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    m_shut = true;
    listeners.swap(m_listeners);
    connections.swap(m_connections);
    timer = m_timer;
    m_timer = nullptr;
  }
  StopListening(listeners);
  if (timer != nullptr) {
    m_engine->UnregisterIOSource(timer);
    timer->Release();
  }
  // Nothing polls any more: what waits for slow peers (replies the
  // adapters' shutdown answered, CloseConnections) is written out here,
  // for at most the write timeout in all.
  const std::uint64_t deadline = Connection::NowMs() + m_limits.write_timeout_ms;
  for (Connection* c : connections) c->Linger(deadline);
  for (Connection* c : connections) {
    c->Close();
    c->LetGoOfQueue();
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
