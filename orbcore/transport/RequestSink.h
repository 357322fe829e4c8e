// RequestSink: where a connection hands what it read, implemented by the
// ORB above the transport: accepted requests, the readable-key lookup and
// the interceptors new requests run. Any thread; the sink outlives the
// connections that use it.
#pragma once

#include <cstddef>
#include <cstdint>

class IOR;
class ServerInterceptorList;
class ServerRequestImpl;

class RequestSink {
 public:
  RequestSink() = default;
  RequestSink(const RequestSink&) = delete;
  RequestSink& operator=(const RequestSink&) = delete;

  // Takes the request's acceptance reference (ORBImpl::AcceptRequest):
  // routed, queued and, at ObjectAdapter::kUrgentPriority, dispatched on
  // the calling thread before the call returns.
  virtual void AcceptRequest(ServerRequestImpl* request, unsigned long priority) = 0;
  // A CancelRequest came for this request (a reference is held by the
  // caller): a request still queued is taken out and withdrawn; one being
  // dispatched answers with nothing sent; one not queued yet goes on.
  virtual void CancelRequest(ServerRequestImpl* request) = 0;
  // The object registered under this plain key (one reference added for the
  // caller), or null. Cheap when no key is registered.
  [[nodiscard]] virtual IOR* FindReadableKey(const std::uint8_t* key, std::size_t length) = 0;
  // The ORB's server interceptors (no reference added), or null.
  [[nodiscard]] virtual ServerInterceptorList* GetInterceptors() = 0;

 protected:
  virtual ~RequestSink() = default;
};
