// POARequestProcessor: how a POA's object adapter reaches the POA. The POA
// and the adapter hold one reference each; the POA attaches itself once it
// is fully made and detaches itself at its end; before and after, every
// operation reports 98426. Thread-safe: m_owner_lock (nothing but the trace
// lock is taken under it) guards m_poa and m_attached; each operation holds
// a reference to the POA while it calls it, taken under that lock.
#pragma once

#include "adapter/RequestProcessor.h"
#include "orbcore/base/CriticalSection.h"

class POAImpl;

class POARequestProcessor : public RequestProcessor {
 public:
  explicit POARequestProcessor(POAImpl* poa) : m_poa(poa) {}

  void TraceState(unsigned long indent) override;                                 // 0
  const char* GetIOPClassName() const override { return "POARequestProcessor"; }  // 4

  // The POA's dispatch.
  void ProcessRequest(ServerRequestImpl* request, ErrorInfo& err) override;       // 6
  // The POA's adapter activator asked for the child `name` (under the
  // POA's m_lock); true when it answered true and the child exists. false
  // with no status when the POA has none; what it raises goes to err.
  bool UnknownAdapter(const char* name, ErrorInfo& err) override;                 // 7
  // The shutdown: the POA's manager discards, then deactivates; nothing
  // when the POA's adapter is INACTIVE already.
  void Deactivate(bool wait_for_completion, ErrorInfo& err) override;             // 8
  // The POA's destroy(true, true); a destroy that was put off keeps the
  // etherealize_objects it was asked with.
  void Destroy(ErrorInfo& err) override;                                          // 9

  // The POA is made: calls reach it from now on.
  void Attach();
  // The POA's end: later calls find no POA.
  void Detach();

 private:
  ~POARequestProcessor() override = default;  // only Release destroys

  // The POA with one reference for the caller; null (98426 set) once the
  // POA has gone or is going.
  POAImpl* ShareOwner(ErrorInfo& err);

  CriticalSection m_owner_lock;
  POAImpl* m_poa;  // guarded by m_owner_lock; no reference
  bool m_attached = false;  // guarded by m_owner_lock
};
