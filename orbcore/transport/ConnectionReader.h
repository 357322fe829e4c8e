// ConnectionReader: the side of a Connection the wait engine polls (the
// connection itself is a ReplyChannel; one object cannot count both ways).
// Holds one reference to its connection; the engine holds the reader's
// until the connection stops reading. No state of its own.
#pragma once

#include "orbcore/base/IOPRoot.h"
#include "orbcore/event/IOSource.h"

class Connection;

class ConnectionReader final : public IOSource {
 public:
  ConnectionReader(Connection* connection, int fd);

  int GetPollFd() override { return m_fd; }
  short GetPollEvents() override { return POLLIN; }
  void HandleIO(short revents, ErrorInfo& err) override;

  const char* GetIOPClassName() const override { return "ConnectionReader"; }

 private:
  ~ConnectionReader() override;

  Connection* const m_connection;  // one reference
  const int m_fd;
};
