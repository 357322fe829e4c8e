// The GIOP protocol stack of one ORB, owned by its ORBImpl: answers the
// adapter layer's protocol questions from the ORB options (constant), owns
// the IIOP listeners and connections (its Acceptor) and is the sink they
// hand requests to, and keeps the table of readable keys (plain keys such
// as "Echo" that corbaloc URLs name). m_lock guards the acceptor pointer,
// the listening state and the key table; m_opening (taken before m_lock)
// makes the first listener open once. The process-wide active-wait
// protocol is the first live ORB's tower, counted (s_active_lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/orb/RequestProtocol.h"
#include "orbcore/transport/RequestSink.h"
#include "orbcore/transport/TCPEndpoint.h"

class Acceptor;
class ErrorInfo;
class IOR;
class ORBImpl;
class ORBOptions;

class GIOPProtocolTower : public RequestProtocol, public RequestSink, public IOPRoot {
 public:
  // The process-wide protocol the adapter layer asks, or null: the first
  // live ORB's tower, handed to another live ORB's when that ORB is
  // destroyed. Borrowed: valid while the ORB that set it is not destroyed.
  [[nodiscard]] static RequestProtocol* GetActiveWaitProtocol() noexcept;
  // The same with one reference added to the tower, for callers that may
  // race with that ORB's destruction (the caller releases it).
  [[nodiscard]] static GIOPProtocolTower* AcquireActiveWaitProtocol() noexcept;

  explicit GIOPProtocolTower(const ORBOptions& options);

  [[nodiscard]] int UsesTesseraKeys() const override { return m_tessera_keys ? kYes : kNo; }
  // Fixed: -ORBListenPort N, or -ORBendPoint listeners that all name their
  // port (none on port 0). A fixed port is bound again by a restarted
  // server, so persistent references made on it stay valid.
  [[nodiscard]] int UsesFixedPort() const override { return HasFixedPort() ? kYes : kNo; }
  // The -ORBListenPort listener opens at the first reference; -ORBendPoint
  // listeners are open from ORB_init.
  [[nodiscard]] bool IsListeningOnFixedPort() const override { return HasFixedPort(); }

  // Makes this tower the active one if none is.
  void ActivateIfNone();
  // Stops being the active one; `successor` (may be null) takes over.
  void Deactivate(GIOPProtocolTower* successor);

  // The transport, for `orb` (not counted: it owns the tower). Opens the
  // -ORBendPoint listeners now; a failure (address in use, an address this
  // machine does not have, no such host) is 97070, and an error line names
  // the endpoint and the system's reason. Without endpoints
  // nothing listens yet.
  void Attach(ORBImpl* orb, ErrorInfo& err);
  // True when the ORB listens; else opens the listener the other options
  // imply, on -ORBListenHost (every interface by default): -ORBListenPort
  // N, else the first free port of -ORBPortRange, else any free port. What
  // the first reference calls, so that an ORB used only in-process never
  // opens a socket. A bind that fails: false with 97070 and an error line,
  // as Attach; nothing listens. Shut down: 97040.
  [[nodiscard]] bool EnsureListening(ErrorInfo& err);
  // Where the ORB listens, in order (empty when it does not).
  [[nodiscard]] std::vector<TCPEndpoint> GetListeningEndpoints();
  // The connections end in order (ORB shutdown), then everything closes
  // (destroy).
  void BeginShutdown();
  void CloseTransport();
  [[nodiscard]] std::size_t GetConnectionCountForTest();
  // Octets the connections hold for their peers now (the memory budget's).
  [[nodiscard]] std::size_t GetHeldPeerOctetsForTest();

  // Readable keys: requests and LocateRequests whose object key is exactly
  // `key` are told LOCATION_FORWARD to the object's reference. A nil
  // object or one without a reference: 98618; the key is replaced when
  // registered again.
  void RegisterReadableKey(const std::string& key, IOR* ior, ErrorInfo& err);
  void UnregisterReadableKey(const std::string& key);

  // RequestSink.
  void AcceptRequest(ServerRequestImpl* request, unsigned long priority) override;
  void CancelRequest(ServerRequestImpl* request) override;
  [[nodiscard]] IOR* FindReadableKey(const std::uint8_t* key, std::size_t length) override;
  [[nodiscard]] ServerInterceptorList* GetInterceptors() override;

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "GIOPProtocolTower"; }

 private:
  ~GIOPProtocolTower() override;

  [[nodiscard]] bool HasFixedPort() const noexcept { return m_fixed_port != 0 || m_endpoints_fixed; }
  // Opens one listener on the acceptor; m_lock is not held. A failure
  // sets err and the reason in `why`, and prints nothing.
  void ListenOn(const TCPEndpoint& where, const std::string& profile_host, ErrorInfo& err,
                std::string& why);
  // The first free port of -ORBPortRange; m_opening is held.
  [[nodiscard]] bool ListenOnRanges(ErrorInfo& err);
  // The error line of a bind failure: the endpoint, the system's reason
  // and the exception about to be raised (err's).
  static void ReportCannotListen(const std::string& where, const std::string& why,
                                 const ErrorInfo& err);
  void PublishEndpoints();
  // The acceptor, one reference for the caller (null once closed).
  [[nodiscard]] IOPRef<Acceptor> SharedAcceptor();

  static CriticalSection s_active_lock;
  static GIOPProtocolTower* s_active_wait_protocol;  // one reference; guarded by s_active_lock
  static std::atomic<GIOPProtocolTower*> s_active_borrowed;  // the same, for lock-free readers

  const bool m_tessera_keys;
  const std::uint16_t m_fixed_port;
  const std::vector<TCPEndpoint> m_configured;  // -ORBendPoint
  const bool m_endpoints_fixed;                 // m_configured not empty, no port 0 in it
  const TCPEndpoint m_implied;                  // -ORBListenHost:-ORBListenPort (0: any)
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> m_ranges;  // -ORBPortRange
  const std::string m_profile_host;             // -ORBEndpointHost, else -ORBListenHost
  const bool m_endpoint_host_given;

  // Looks the readable keys up by a view of the received octets: no copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  ORBImpl* m_orb = nullptr;  // set once by Attach, before any connection exists
  std::atomic<std::size_t> m_readable_count{0};

  CriticalSection m_opening;  // held while the first listener opens (EnsureListening)
  CriticalSection m_lock;
  Acceptor* m_acceptor GUARDED_BY(m_lock) = nullptr;  // one reference
  std::vector<TCPEndpoint> m_listening GUARDED_BY(m_lock);  // as profiles carry them
  bool m_shut GUARDED_BY(m_lock) = false;
  // One reference each.
  std::unordered_map<std::string, IOR*, TextHash, std::equal_to<>> m_readable GUARDED_BY(m_lock);
};
