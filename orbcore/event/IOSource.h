// Something the wait engine polls for I/O: a listening socket, a GIOP
// connection. Registered with WaitEngine::RegisterIOSource, which keeps one
// reference until UnregisterIOSource. Only a polling thread calls HandleIO,
// never under an engine lock; a source is armed for one report at a time,
// so its HandleIO never runs twice at once unless it re-arms itself
// (WaitEngine::ReleasePollingTurn) and is ready for a second reader. The
// engine wakes nobody after a HandleIO: what other waiters wait for, it
// announces (WaitEngine::Wake, WakeOne).
#pragma once

#include <poll.h>  // the event bits GetPollEvents and HandleIO speak

#include "orbcore/base/IOPRoot.h"

class ErrorInfo;

class IOSource : public IOPRoot {
 public:
  // The descriptor to poll and the poll(2) events wanted (POLLIN, ...);
  // read when the source is registered. The descriptor stays open while
  // the source is registered.
  virtual int GetPollFd() = 0;
  virtual short GetPollEvents() = 0;
  // The descriptor is ready (revents as poll reports them). A status in err
  // is traced and the source is unregistered: a broken connection must not
  // make every turn fail again.
  virtual void HandleIO(short revents, ErrorInfo& err) = 0;

 protected:
  ~IOSource() override = default;
};
