// Acceptor: the ORB's listeners and the connections they accepted. Opens
// listeners, takes each accepted socket as a Connection (up to the
// connection limit), checks the timeouts on a timer polled like the
// sockets, and ends every connection at shutdown. Reference counted; owned
// by the ORB's protocol tower. m_lock guards the lists; it is never held
// while a connection or the engine is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/transport/TCPEndpoint.h"
#include "orbcore/transport/TransportLimits.h"

class Connection;
class ErrorInfo;
class Listener;
class RequestSink;
class SweepTimer;
class WaitEngine;

class Acceptor : public IOPRoot {
 public:
  Acceptor(WaitEngine* engine, RequestSink* sink, const TransportLimits& limits);

  // Opens and registers a listener; its bound address goes to `bound`.
  // After shutdown: 97040.
  void Listen(const TCPEndpoint& where, TCPEndpoint& bound, ErrorInfo& err);
  // A socket a listener accepted: a new connection, or closed at once when
  // the connection limit is reached or the acceptor is shutting down.
  void Adopt(int fd);
  // Applies the timeouts and forgets closed connections (the timer's turn).
  void Sweep();
  // Stops listening; every connection ends in order (BeginShutdown).
  void BeginShutdown();
  // Closes whatever is left and drops every reference.
  void Close();

  [[nodiscard]] std::size_t GetConnectionCount();
  [[nodiscard]] std::size_t GetListenerCount();

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "Acceptor"; }

 private:
  ~Acceptor() override;

  void StartTimer() REQUIRES(m_lock);
  void StopListening(std::vector<Listener*>& listeners);

  WaitEngine* const m_engine;  // one reference
  RequestSink* const m_sink;
  const TransportLimits m_limits;

  CriticalSection m_lock;
  std::vector<Listener*> m_listeners GUARDED_BY(m_lock);      // one reference each
  std::vector<Connection*> m_connections GUARDED_BY(m_lock);  // one reference each
  SweepTimer* m_timer GUARDED_BY(m_lock) = nullptr;           // one reference
  bool m_shut GUARDED_BY(m_lock) = false;
};
