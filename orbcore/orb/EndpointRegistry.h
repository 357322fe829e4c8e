// The ORB's endpoints as object adapters use them: a handle (never 0) per
// adapter, and the IIOP 1.2 profile written into every reference: the
// first listening address (the first reference makes the ORB listen), and
// each further one as a TAG_ALTERNATE_IIOP_ADDRESS component. Owned by its
// ORBImpl.
// Thread-safe: m_lock guards the handles and the addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/IOPRoot.h"

class ErrorInfo;
class GIOPProtocolTower;
class KAJCurrentImpl;
struct TCPEndpoint;
class ObjRef;

class EndpointRegistry : public IOPRoot {
 public:
  // `defaults` (one reference kept) addresses references when AddProfiles
  // is given no current object.
  explicit EndpointRegistry(KAJCurrentImpl* defaults);

  // A new handle in *endpoint_out (0 on failure). Null current or output:
  // 98618; out of handles or memory: 98364.
  void RegisterEndpoint(KAJCurrentImpl* current, std::uint32_t* endpoint_out,
                        unsigned char bidirectional, ErrorInfo& err);
  void RegisterEndpoint(KAJCurrentImpl* current, unsigned long* endpoint_out,
                        unsigned char bidirectional, ErrorInfo& err);
  // Writes the endpoint's IIOP profile (host, port, the reference's encoded
  // object key; type id = its interface id) as the reference's IOR, once
  // the ORB listens (GIOPProtocolTower::EnsureListening). False always
  // comes with a status and leaves the reference as it was: null
  // reference, no key or unknown endpoint 98618; out of memory 98364; the
  // listener cannot bind 97070; the ORB is shut down 97040; no tower 98426.
  // `flags` is reserved (0).
  [[nodiscard]] bool AddProfiles(ObjRef* ref, KAJCurrentImpl* current, unsigned long endpoint,
                                 int flags, ErrorInfo& err);
  // Unknown handles are ignored (an adapter releases once).
  void ReleaseEndpoint(unsigned long endpoint);

  // Where the ORB listens, in order, as profiles carry them (the tower,
  // once its listeners are bound).
  void SetAddresses(const std::vector<TCPEndpoint>& listening);
  // The tower that opens the listener the options imply when the first
  // reference needs it (not counted: the ORB owns both). Without one no
  // reference is made.
  void SetTower(GIOPProtocolTower* tower) noexcept { m_tower = tower; }

  // The seam for the IIOP listener: the port it is bound to (0: none).
  void SetListeningPort(std::uint16_t port) noexcept {
    m_listening_port.store(port, std::memory_order_release);
  }
  // The port profiles carry now (the listener's; before it opens, the
  // fixed -ORBListenPort or 0: what the trace shows).
  [[nodiscard]] std::uint16_t GetProfilePort(const KAJCurrentImpl* current) const noexcept;

  [[nodiscard]] std::size_t GetEndpointCount();

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "EndpointRegistry"; }

 private:
  ~EndpointRegistry() override;

  struct Endpoint {
    unsigned char bidirectional;  // kept for the bidirectional GIOP transport
  };

  [[nodiscard]] bool IsRegistered(unsigned long endpoint);

  CriticalSection m_lock;
  KAJCurrentImpl* const m_defaults;  // one reference
  GIOPProtocolTower* m_tower = nullptr;  // set once, before any reference is made
  struct Address {
    std::string host;
    std::uint16_t port;
  };
  std::vector<Address> m_addresses GUARDED_BY(m_lock);
  std::atomic<std::uint16_t> m_listening_port{0};

  std::unordered_map<std::uint32_t, Endpoint> m_endpoints GUARDED_BY(m_lock);
  std::uint32_t m_next_handle GUARDED_BY(m_lock) = 1;
};
