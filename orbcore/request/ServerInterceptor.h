// ServerInterceptor: one server request interceptor as the ORB core calls it,
// with a receive-request point and a send-reply/exception point. Registered
// in the ORB's ServerInterceptorList, which holds one reference to it. Called
// on dispatching threads, several at once, with no ORB lock held: an
// implementation synchronises its own state.
#pragma once

#include "orbcore/base/IOPRoot.h"
#include "orbcore/corba/CORBAException.h"

class CDRInputStream;
class ErrorInfo;
class ServerRequestImpl;

class ServerInterceptor : public IOPRoot {
 public:
  // The result that lets a request go on, from ReceiveRequest and from the
  // request's interceptor points (ServerRequestImpl) that run it.
  static constexpr long kGoOn = 1;

  // Before the servant runs. `args` is the interceptor's own copy of the
  // argument stream (null for the target interceptors, which run for the
  // built-in operations); reading it never moves the skeleton's position.
  // kGoOn lets the request go on; any other result stops it, and should leave a
  // status in err (the list sets 97130 when it does not).
  virtual long ReceiveRequest(ServerRequestImpl& request, CDRInputStream* args,
                              ErrorInfo& err) = 0;
  // Before the answer goes out: `exception` is the outgoing exception, or null
  // for a normal reply or an answer that carries only a status (then err or
  // the request's GetErrorInfo() tells it). The result is traced, not obeyed:
  // an answer is never held back.
  virtual long SendResponse(ServerRequestImpl& request, void* result,
                            const CORBA::Exception* exception, ErrorInfo& err) = 0;

  const char* GetIOPClassName() const override { return "ServerInterceptor"; }

 protected:
  ~ServerInterceptor() override = default;
};
