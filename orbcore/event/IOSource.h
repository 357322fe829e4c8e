// Something the wait engine polls for I/O: a listening socket, a GIOP
// connection. Registered with WaitEngine::RegisterIOSource, which keeps one
// reference until UnregisterIOSource. Only the engine's polling thread calls
// HandleIO, never under an engine lock, one source at a time.
#pragma once

#include "orbcore/base/IOPRoot.h"

class ErrorInfo;

class IOSource : public IOPRoot {
 public:
  // The descriptor to poll and the poll(2) events wanted (POLLIN, ...);
  // read at every polling turn, so a source may change its interest.
  virtual int GetPollFd() = 0;
  virtual short GetPollEvents() = 0;
  // The descriptor is ready (revents from poll). A status in err is traced
  // and the source is unregistered: a broken connection must not make every
  // turn fail again.
  virtual void HandleIO(short revents, ErrorInfo& err) = 0;

 protected:
  ~IOSource() override = default;
};
