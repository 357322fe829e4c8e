// ConnectionWriter: the side of a Connection the wait engine polls for
// room to write, made the first time a reply does not fit in the socket
// and kept while the connection is open: armed while the connection's
// output queue holds octets, held by the engine while it is empty. Polls
// a duplicate of the connection's descriptor (epoll keeps one interest
// per descriptor, and the reader's is the other), which it closes when
// it goes. Holds one reference to its connection; the engine holds the
// writer's until the connection closes. No state of its own.
#pragma once

#include "orbcore/base/IOPRoot.h"
#include "orbcore/event/IOSource.h"

class Connection;

class ConnectionWriter final : public IOSource {
 public:
  // Takes over `fd`, a duplicate of the connection's socket.
  ConnectionWriter(Connection* connection, int fd);

  int GetPollFd() override { return m_fd; }
  short GetPollEvents() override { return POLLOUT; }
  void HandleIO(short revents, ErrorInfo& err) override;

  const char* GetIOPClassName() const override { return "ConnectionWriter"; }

 private:
  ~ConnectionWriter() override;

  Connection* const m_connection;  // one reference
  const int m_fd;
};
