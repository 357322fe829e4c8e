#include "orbcore/orb/EndpointRegistry.h"

#include <limits>
#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/cdr/Encapsulation.h"
#include "orbcore/orb/GIOPProtocolTower.h"
#include "orbcore/orb/KAJCurrentImpl.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/transport/TCPEndpoint.h"

EndpointRegistry::EndpointRegistry(KAJCurrentImpl* defaults) : m_defaults(defaults) {
  if (m_defaults != nullptr) m_defaults->AddReference();
}

EndpointRegistry::~EndpointRegistry() {
  if (m_defaults != nullptr) m_defaults->Release();
}

void EndpointRegistry::RegisterEndpoint(KAJCurrentImpl* current, std::uint32_t* endpoint_out,
                                        unsigned char bidirectional, ErrorInfo& err) {
  if (endpoint_out == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  *endpoint_out = 0;
  if (current == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  CriticalSectionGuard guard(m_lock);
  // Keeps a handle free for the search below, which would never end if every value but 0 were in
  // use.
  if (m_endpoints.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  // Handles wrap after 2^32 registrations; skip 0 and those still in use.
  while (m_next_handle == 0 || m_endpoints.count(m_next_handle) != 0) ++m_next_handle;
  // After 4294967295 the increment wraps to 0, which the loop above skips on the next call.
  const std::uint32_t handle = m_next_handle++;
  m_endpoints.emplace(handle, Endpoint{bidirectional});
  *endpoint_out = handle;
}

void EndpointRegistry::RegisterEndpoint(KAJCurrentImpl* current, unsigned long* endpoint_out,
                                        unsigned char bidirectional, ErrorInfo& err) {
  if (endpoint_out == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // An unsigned long may be 64 bits wide, so the 32-bit form writes to a local first. It stays 0
  // on failure, and the caller then gets 0 too.
  std::uint32_t handle = 0;
  RegisterEndpoint(current, &handle, bidirectional, err);
  *endpoint_out = handle;
}

bool EndpointRegistry::IsRegistered(unsigned long endpoint) {
  // Without the range test the cast below would cut off high bits: with a 64-bit unsigned long,
  // 4294967297 would become 1 and match handle 1.
  if (endpoint == 0 || endpoint > std::numeric_limits<std::uint32_t>::max()) return false;
  CriticalSectionGuard guard(m_lock);
  return m_endpoints.count(static_cast<std::uint32_t>(endpoint)) != 0;
}

std::uint16_t EndpointRegistry::GetProfilePort(const KAJCurrentImpl* current) const noexcept {
  // Pairs with the release store in SetListeningPort.
  const std::uint16_t listening = m_listening_port.load(std::memory_order_acquire);
  // A bound port wins over the configured one: bound to 6000 with 5000 configured, profiles carry
  // 6000.
  if (listening != 0) return listening;
  return current != nullptr ? current->GetFixedPort() : 0;
}

bool EndpointRegistry::AddProfiles(ObjRef* ref, KAJCurrentImpl* current, unsigned long endpoint,
                                   int /*flags*/, ErrorInfo& err) {
  if (current == nullptr) current = m_defaults;
  ObjKey* key = ref != nullptr ? ref->GetObjKey() : nullptr;
  if (key == nullptr || current == nullptr || !IsRegistered(endpoint)) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return false;
  }
  const Encapsulation* encoded = key->GetEncapsulation();
  if (encoded->Length() == 0) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return false;
  }
  IOPRef<IOR> ior(new (std::nothrow) IOR());
  if (!ior) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  const char* type_id = ref->GetInterfaceId();
  if (!ior->SetTypeId(type_id != nullptr ? type_id : "")) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  // Every profile names a socket that listens: the first reference opens
  // the listener the options imply, and a bind that fails makes no
  // reference rather than one that reaches nobody (or another server).
  if (m_tower == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return false;
  }
  if (!m_tower->EnsureListening(err)) return false;
  std::vector<Address> addresses;
  {
    CriticalSectionGuard guard(m_lock);
    try {
      addresses = m_addresses;
    } catch (const std::bad_alloc&) {
      err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
      return false;
    }
  }
  if (addresses.empty()) {  // SetAddresses ran out of memory
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  std::vector<IOR::Address> alternates;
  try {
    for (std::size_t i = 1; i < addresses.size(); ++i) {
      alternates.push_back(IOR::Address{addresses[i].host.c_str(), addresses[i].port});
    }
  } catch (const std::bad_alloc&) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  const char* host = addresses[0].host.c_str();
  ior->AddIIOPProfile(CDR::Version{1, 2}, host, GetProfilePort(current), encoded->Data(),
                      encoded->Length(), alternates.data(), alternates.size(), err);
  if (err.IsSet()) return false;
  ref->SetIOR(ior.get());
  return true;
}

void EndpointRegistry::SetAddresses(const std::vector<TCPEndpoint>& listening) {
  // An empty list changes nothing: addresses and port set earlier stay in use.
  if (listening.empty()) return;
  std::vector<Address> addresses;
  try {
    for (const TCPEndpoint& e : listening) addresses.push_back(Address{e.host, e.port});
  } catch (const std::bad_alloc&) {
    return;  // the profiles keep the options' address
  }
  {
    CriticalSectionGuard guard(m_lock);
    // The new list was built outside the lock, so only the swap needs it. The old list is freed
    // after the guard is gone, as addresses outlives it.
    m_addresses.swap(addresses);
  }
  // The first address supplies the port as well as the host of the main profile.
  SetListeningPort(listening.front().port);
}

void EndpointRegistry::ReleaseEndpoint(unsigned long endpoint) {
  // The same range test as in IsRegistered: a value cut to 32 bits could otherwise release another
  // adapter's endpoint.
  if (endpoint == 0 || endpoint > std::numeric_limits<std::uint32_t>::max()) return;
  CriticalSectionGuard guard(m_lock);
  m_endpoints.erase(static_cast<std::uint32_t>(endpoint));
}

std::size_t EndpointRegistry::GetEndpointCount() {
  CriticalSectionGuard guard(m_lock);
  return m_endpoints.size();
}

void EndpointRegistry::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "EndpointRegistry:");
  // GetEndpointCount takes m_lock itself, so the lock is not held here.
  IOPTrace::Line(indent + 1, "misc = ", GetEndpointCount(), " ", GetProfilePort(m_defaults));
  IOPRoot::TraceState(indent + 1);
}
