// ServerInterceptorList: the ORB's registered server interceptors, in two
// groups: application (every ordinary request, with the arguments) and target
// (operations whose name begins with '_'). Owned by the ORB; each request
// that may run interceptors holds a reference. m_lock serialises the
// append-only registration; dispatching threads read without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/corba/CORBAException.h"

class CDRInputStream;
class ErrorInfo;
class ServerInterceptor;
class ServerRequestImpl;

class ServerInterceptorList : public IOPRoot {
 public:
  enum class Group : std::uint8_t { kApplication = 0, kTarget = 1 };
  // A fixed bound keeps the lock-free read simple; interceptors are few.
  static constexpr std::size_t kCapacity = 16;

  ServerInterceptorList() = default;

  // Adds a reference to the interceptor. Null: 98618; full: 97050.
  [[nodiscard]] bool Register(ServerInterceptor* interceptor, Group group, ErrorInfo& err);
  [[nodiscard]] bool IsEmpty(Group group) const noexcept;
  [[nodiscard]] std::size_t Count(Group group) const noexcept;

  // Runs the receive-request point of each interceptor of the group in
  // registration order; each application interceptor gets a fresh copy of
  // `args` (null stays null). Stops at the first result other than 1, which
  // it returns with a status in err (97130 when the interceptor left none).
  long RunReceiveRequest(Group group, ServerRequestImpl& request, const CDRInputStream* args,
                         ErrorInfo& err);
  // Runs the send point of each application interceptor; returns 1, or the
  // first other result (all still run).
  long RunSendResponse(ServerRequestImpl& request, void* result,
                       const CORBA::Exception* exception, ErrorInfo& err);

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "ServerInterceptorList"; }

 private:
  ~ServerInterceptorList() override;

  struct Slots {
    ServerInterceptor* entries[kCapacity] = {};  // one reference each
    // An entry is complete before the count that publishes it: no lock or
    // allocation per request.
    std::atomic<std::size_t> count{0};           // release-published by Register
  };

  const Slots& GroupSlots(Group group) const noexcept { return m_groups[static_cast<int>(group)]; }
  Slots& GroupSlots(Group group) noexcept { return m_groups[static_cast<int>(group)]; }

  CriticalSection m_lock;  // serialises Register
  Slots m_groups[2];
};
