#include "orbcore/orb/GIOPProtocolTower.h"

#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/StatusExceptionTable.h"
#include "orbcore/base/TraceStatus.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/orb/EndpointRegistry.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/orb/ORBOptions.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/request/OAManager.h"
#include "orbcore/request/ObjectAdapter.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "orbcore/transport/Acceptor.h"

CriticalSection GIOPProtocolTower::s_active_lock;
GIOPProtocolTower* GIOPProtocolTower::s_active_wait_protocol = nullptr;
std::atomic<GIOPProtocolTower*> GIOPProtocolTower::s_active_borrowed{nullptr};

namespace {

std::vector<std::pair<std::uint16_t, std::uint16_t>> Ranges(const ORBOptions& options) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;
  for (const IPPortRange& r : options.m_port_ranges) ranges.emplace_back(r.low, r.high);
  return ranges;
}

// One port 0 is enough for false, since the system then picks that port: ports 2809 and 0 give
// false, 2809 and 2810 give true. An empty list gives false too, leaving the answer to
// m_fixed_port.
bool EveryEndpointFixed(const std::vector<TCPEndpoint>& endpoints) {
  if (endpoints.empty()) return false;
  for (const TCPEndpoint& e : endpoints) {
    if (e.port == 0) return false;
  }
  return true;
}

TCPEndpoint Implied(const ORBOptions& options) {
  TCPEndpoint where;
  where.host = options.m_listen_host;
  where.ipv6 = where.host.find(':') != std::string::npos;
  where.port = options.m_listen_port;
  return where;
}

}  // namespace

RequestProtocol* GIOPProtocolTower::GetActiveWaitProtocol() noexcept {
  // Acquire pairs with the release stores in ActivateIfNone and Deactivate, so a reader that sees
  // the pointer also sees the constructed tower.
  return s_active_borrowed.load(std::memory_order_acquire);
}

GIOPProtocolTower* GIOPProtocolTower::AcquireActiveWaitProtocol() noexcept {
  CriticalSectionGuard guard(s_active_lock);
  // Counted while the lock is held: Deactivate cannot swap the pointer and drop the static's
  // reference between the read and the count.
  if (s_active_wait_protocol != nullptr) s_active_wait_protocol->AddReference();
  return s_active_wait_protocol;
}

GIOPProtocolTower::GIOPProtocolTower(const ORBOptions& options)
    : m_tessera_keys(options.m_tessera_keys),
      m_fixed_port(options.m_listen_port),
      m_configured(options.m_endpoints),
      m_endpoints_fixed(EveryEndpointFixed(options.m_endpoints)),
      m_implied(Implied(options)),
      m_ranges(Ranges(options)),
      m_profile_host(options.ProfileHost()),
      m_endpoint_host_given(!options.m_endpoint_host.empty()) {}

GIOPProtocolTower::~GIOPProtocolTower() {
  // No lock is needed, as the last reference is gone. m_acceptor is already null here when
  // CloseTransport ran.
  for (auto& [key, ior] : m_readable) ior->Release();
  if (m_acceptor != nullptr) {
    m_acceptor->Close();
    m_acceptor->Release();
  }
}

void GIOPProtocolTower::ActivateIfNone() {
  CriticalSectionGuard guard(s_active_lock);
  if (s_active_wait_protocol != nullptr) return;
  AddReference();
  s_active_wait_protocol = this;
  s_active_borrowed.store(this, std::memory_order_release);
}

void GIOPProtocolTower::Deactivate(GIOPProtocolTower* successor) {
  {
    CriticalSectionGuard guard(s_active_lock);
    // A tower that is not active holds no static reference, so leaving here keeps a repeated call
    // from releasing one too many.
    if (s_active_wait_protocol != this) return;
    if (successor != nullptr) successor->AddReference();
    s_active_wait_protocol = successor;
    s_active_borrowed.store(successor, std::memory_order_release);
  }
  // This can be the last reference, and the destructor then closes the acceptor, which should not
  // happen under a process-wide lock.
  Release();  // the static's reference; outside the lock
}

void GIOPProtocolTower::Attach(ORBImpl* orb, ErrorInfo& err) {
  if (orb == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  m_orb = orb;
  auto* acceptor = new (std::nothrow)
      Acceptor(orb->GetWaitEngine(), this, orb->GetOptions().m_limits);
  if (acceptor == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  {
    CriticalSectionGuard guard(m_lock);
    m_acceptor = acceptor;
  }
  for (const TCPEndpoint& where : m_configured) {
    // A wildcard host is written as -ORBEndpointHost when one was given.
    const bool wildcard = where.host.empty() || where.host == "0.0.0.0" || where.host == "::";
    std::string why;
    ListenOn(where, wildcard && m_endpoint_host_given ? m_profile_host : std::string(), err, why);
    if (err.IsSet()) {
      ReportCannotListen(where.ToString() + " (-ORBendPoint)", why, err);
      return;
    }
  }
  PublishEndpoints();
}

void GIOPProtocolTower::ListenOn(const TCPEndpoint& where, const std::string& profile_host,
                                 ErrorInfo& err, std::string& why) {
  IOPRef<Acceptor> acceptor;
  {
    CriticalSectionGuard guard(m_lock);
    if (m_shut || m_acceptor == nullptr) {
      why = "the ORB is shut down";
      err.SetIOPErrorFromStatus(IOPStatus::kBadInvOrder);
      return;
    }
    acceptor = IOPRef<Acceptor>::Share(m_acceptor);
  }
  TCPEndpoint bound;
  acceptor->Listen(where, bound, err, why);
  if (err.IsSet()) return;
  if (!profile_host.empty()) bound.host = profile_host;
  CriticalSectionGuard guard(m_lock);
  m_listening.push_back(bound);
}

void GIOPProtocolTower::ReportCannotListen(const std::string& where, const std::string& why,
                                           const ErrorInfo& err) {
  // An error line, as ORB_init's refusals print: the exception carries no
  // text, and a server that cannot listen must be able to tell why.
  IOPTrace::Error("ORB cannot listen on ", TraceText(where.data(), where.size()), ": ",
                  TraceText(why.data(), why.size()), ": ",
                  FindStatusMapping(err.GetStatus()).exception, " minor ",
                  TraceStatus(err.GetStatus()));
}

bool GIOPProtocolTower::EnsureListening(ErrorInfo& err) {
  {
    CriticalSectionGuard guard(m_lock);
    if (!m_listening.empty()) return true;
  }
  // Serialised: two first references must not both open a listener.
  CriticalSectionGuard opening(m_opening);
  {
    CriticalSectionGuard guard(m_lock);
    if (!m_listening.empty()) return true;
  }
  if (m_fixed_port == 0 && !m_ranges.empty()) {
    if (!ListenOnRanges(err)) return false;
  } else {
    // -ORBListenPort N, or any free port (0) when no port was named.
    std::string why;
    ListenOn(m_implied, m_profile_host, err, why);
    if (err.IsSet()) {
      std::string what = m_implied.ToString();
      what.append(m_fixed_port != 0 ? " (-ORBListenPort)" : " (any free port)");
      ReportCannotListen(what, why, err);
      return false;
    }
  }
  PublishEndpoints();
  return true;
}

bool GIOPProtocolTower::ListenOnRanges(ErrorInfo& err) {
  // The first free port of the ranges, in the order given.
  TCPEndpoint where = m_implied;
  std::string why;
  for (const auto& [low, high] : m_ranges) {
    for (unsigned port = low; port <= high; ++port) {
      where.port = static_cast<std::uint16_t>(port);
      ErrorInfo attempt;
      ListenOn(where, m_profile_host, attempt, why);
      if (!attempt.IsSet()) return true;
      if (attempt.GetStatus() != IOPStatus::kInitialize) {
        err.MoveFrom(attempt);  // shut down or out of memory: no other port helps
        return false;
      }
    }
  }
  // Appended piece by piece: gcc 12 warns (-Wrestrict) about temporaries
  // of operator+ here.
  where.port = 0;
  std::string what = where.ToString();
  what.append(" (-ORBPortRange");
  for (const auto& [low, high] : m_ranges) {
    what.append(" ").append(std::to_string(low)).append("-").append(std::to_string(high));
  }
  what.append(")");
  err.SetIOPErrorFromStatus(IOPStatus::kInitialize);
  ReportCannotListen(what, "no port of the ranges is free; the last one: " + why, err);
  return false;
}

void GIOPProtocolTower::PublishEndpoints() {
  if (m_orb == nullptr) return;
  std::vector<TCPEndpoint> listening = GetListeningEndpoints();
  if (listening.empty()) return;
  m_orb->GetEndpointRegistry()->SetAddresses(listening);
}

std::vector<TCPEndpoint> GIOPProtocolTower::GetListeningEndpoints() {
  CriticalSectionGuard guard(m_lock);
  return m_listening;
}

IOPRef<Acceptor> GIOPProtocolTower::SharedAcceptor() {
  CriticalSectionGuard guard(m_lock);
  return m_acceptor != nullptr ? IOPRef<Acceptor>::Share(m_acceptor) : IOPRef<Acceptor>();
}

void GIOPProtocolTower::BeginShutdown() {
  IOPRef<Acceptor> acceptor = SharedAcceptor();
  if (acceptor) acceptor->BeginShutdown();
}

void GIOPProtocolTower::CloseTransport() {
  IOPRef<Acceptor> acceptor;
  {
    CriticalSectionGuard guard(m_lock);
    m_shut = true;
    // Takes over the member's reference instead of adding one. A second call finds null and does
    // nothing.
    acceptor.reset(m_acceptor);
    m_acceptor = nullptr;
  }
  if (acceptor) acceptor->Close();
}

std::size_t GIOPProtocolTower::GetConnectionCountForTest() {
  IOPRef<Acceptor> acceptor = SharedAcceptor();
  return acceptor ? acceptor->GetConnectionCount() : 0;
}

std::size_t GIOPProtocolTower::GetHeldPeerOctetsForTest() {
  IOPRef<Acceptor> acceptor = SharedAcceptor();
  return acceptor ? acceptor->GetHeldPeerOctets() : 0;
}

void GIOPProtocolTower::RegisterReadableKey(const std::string& key, IOR* ior, ErrorInfo& err) {
  if (key.empty() || ior == nullptr || ior->IsNil()) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  IOR* old = nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    try {
      // The only step that can run out of memory, placed before any count changes, so a failure
      // leaves the table as it was. A new key starts with a null slot.
      IOR*& slot = m_readable[key];
      old = slot;
      ior->AddReference();
      slot = ior;
    } catch (const std::bad_alloc&) {
      err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
      return;
    }
    m_readable_count.store(m_readable.size(), std::memory_order_release);
  }
  // Released after the new reference was added and the lock dropped: registering the same IOR
  // again cannot destroy it, and no destructor runs under m_lock.
  if (old != nullptr) old->Release();
}

void GIOPProtocolTower::UnregisterReadableKey(const std::string& key) {
  IOR* old = nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    auto it = m_readable.find(key);
    if (it == m_readable.end()) return;
    // The table's reference moves to old and is released once the lock is gone.
    old = it->second;
    m_readable.erase(it);
    m_readable_count.store(m_readable.size(), std::memory_order_release);
  }
  old->Release();
}

IOR* GIOPProtocolTower::FindReadableKey(const std::uint8_t* key, std::size_t length) {
  // The common case, a key of ours, costs one atomic load.
  if (m_readable_count.load(std::memory_order_acquire) == 0 || key == nullptr) return nullptr;
  const std::string_view text(reinterpret_cast<const char*>(key), length);
  CriticalSectionGuard guard(m_lock);
  auto it = m_readable.find(text);
  if (it == m_readable.end()) return nullptr;
  // Counted under m_lock, so a concurrent UnregisterReadableKey cannot free the IOR first; the
  // caller releases it.
  it->second->AddReference();
  return it->second;
}

void GIOPProtocolTower::AcceptRequest(ServerRequestImpl* request, unsigned long priority) {
  m_orb->AcceptRequest(request, priority);
}

void GIOPProtocolTower::CancelRequest(ServerRequestImpl* request) { m_orb->CancelRequest(request); }

ServerInterceptorList* GIOPProtocolTower::GetInterceptors() {
  return m_orb->GetServerInterceptorList();
}

void GIOPProtocolTower::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "GIOPProtocolTower:");
  IOPTrace::Line(indent + 1, "misc = ", UsesTesseraKeys(), " ", UsesFixedPort(), " ",
                 IsListeningOnFixedPort() ? 1 : 0);
  IOPRoot::TraceState(indent + 1);
}
