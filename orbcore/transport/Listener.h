// Listener: one listening TCP socket of the ORB, polled by the wait engine;
// each connection it accepts goes to its Acceptor. Holds one reference to
// the acceptor (dropped when the acceptor closes it). The bound address is
// constant once open.
#pragma once

#include <cstdint>
#include <string>

#include "orbcore/event/IOSource.h"
#include "orbcore/transport/TCPEndpoint.h"

class Acceptor;
class ErrorInfo;

class Listener final : public IOSource {
 public:
  // Binds and listens on `where` (port 0: any free port). A host that does
  // not resolve, an address in use or one this machine does not have:
  // 97070 (INITIALIZE), with the system's reason in `why`.
  [[nodiscard]] static Listener* Open(const TCPEndpoint& where, Acceptor* acceptor,
                                      ErrorInfo& err, std::string& why);

  // Where it listens: the configured host (or this machine's name for a
  // wildcard address) and the port it is bound to.
  [[nodiscard]] const TCPEndpoint& GetBound() const noexcept { return m_bound; }

  int GetPollFd() override { return m_fd; }
  short GetPollEvents() override { return POLLIN; }
  void HandleIO(short revents, ErrorInfo& err) override;

  const char* GetIOPClassName() const override { return "Listener"; }

 private:
  Listener(int fd, const TCPEndpoint& bound, Acceptor* acceptor);
  ~Listener() override;

  // Out of descriptors, a pending connection cannot be accepted and would
  // be reported again at once, every turn: the reserve is closed to take it
  // and close it, then opened again. Touched only by the polling thread.
  void ShedOne();

  const int m_fd;
  int m_reserve = -1;  // a descriptor on /dev/null, kept for ShedOne
  const TCPEndpoint m_bound;
  Acceptor* const m_acceptor;  // one reference
};
