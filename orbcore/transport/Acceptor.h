// Acceptor: the ORB's listeners and the connections they accepted. Opens
// listeners, takes each accepted socket as a Connection (at the connection
// limit, the connection idle longest makes room), checks the timeouts on a
// timer polled like the sockets, keeps the memory budget its connections
// share (and closes the largest holder when the budget runs out), and ends
// every connection at shutdown. Reference counted; owned by the ORB's
// protocol tower. m_lock guards the lists; it is never held while a
// connection is ended or the engine is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/transport/PeerMemoryBudget.h"
#include "orbcore/transport/TCPEndpoint.h"
#include "orbcore/transport/TransportLimits.h"

class Connection;
class ErrorInfo;
class Listener;
class RequestSink;
class SweepTimer;
class WaitEngine;

class Acceptor : public IOPRoot, private PeerMemoryBudget::Reclaimer {
 public:
  // A connection limit of 0 in `limits` is DefaultMaxConnections().
  Acceptor(WaitEngine* engine, RequestSink* sink, const TransportLimits& limits);

  // Raises the process's soft descriptor limit to its hard one (once; as
  // servers do), then leaves an eighth of it, at least 32, for everything
  // but connections.
  [[nodiscard]] static std::uint32_t DefaultMaxConnections();

  // Opens and registers a listener; its bound address goes to `bound`.
  // After shutdown: 97040. A bind that fails: 97070, the reason in `why`.
  void Listen(const TCPEndpoint& where, TCPEndpoint& bound, ErrorInfo& err, std::string& why);
  // A socket a listener accepted: a new connection. At the connection limit
  // the connection idle longest is ended (CloseConnection, which a client
  // answers by connecting again) to make room; with none idle, or while
  // shutting down, the new one gets a CloseConnection and is closed.
  void Adopt(int fd);
  // Applies the timeouts and forgets closed connections (the timer's turn).
  void Sweep();
  // Stops listening; every connection ends in order (BeginShutdown).
  void BeginShutdown();
  // Closes whatever is left and drops every reference.
  void Close();

  [[nodiscard]] std::size_t GetConnectionCount();
  [[nodiscard]] std::size_t GetListenerCount();
  [[nodiscard]] std::uint32_t GetMaxConnections() const noexcept { return m_limits.max_connections; }
  // The octets held for peers now, and the most that may be.
  [[nodiscard]] std::size_t GetHeldPeerOctets() const noexcept { return m_budget->GetHeld(); }

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "Acceptor"; }

 private:
  ~Acceptor() override;

  void StartTimer() REQUIRES(m_lock);
  void StopListening(std::vector<Listener*>& listeners);
  // Ends the open connection idle longest; false when none is idle.
  bool EndIdlest();
  static void Refuse(int fd);
  Connection* TakeLargestHolder(const Connection* asking, std::size_t asking_would_hold) override;

  WaitEngine* const m_engine;  // one reference
  RequestSink* const m_sink;
  const TransportLimits m_limits;
  PeerMemoryBudget* const m_budget;  // one reference

  CriticalSection m_lock;
  std::vector<Listener*> m_listeners GUARDED_BY(m_lock);      // one reference each
  std::vector<Connection*> m_connections GUARDED_BY(m_lock);  // one reference each
  SweepTimer* m_timer GUARDED_BY(m_lock) = nullptr;           // one reference
  bool m_shut GUARDED_BY(m_lock) = false;
};
