// ImplDescriptor: the POA's policy flags, servant manager and default servant
// as the object adapter sees them. Owned by the POA; each adapter it is
// added to holds a reference. The flags are set during the POA's construction
// and then only read; the POA's activation lock guards the rest, and the
// trace reads the default servant under m_default_servant_lock (a leaf).
#pragma once

#include <atomic>
#include <cstdint>

#include "orbcore/base/CriticalSection.h"

#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPString.h"

class ErrorInfo;
namespace CORBA {
class Object;
}
namespace KAJ {
class ServantBase;
}

class ImplDescriptor : public IOPRoot {
 public:
  // A null impl_id sets 98618; the object still exists and the caller
  // releases it.
  ImplDescriptor(const char* impl_id, bool unique_id, bool implicit_activation,
                 bool use_default_servant, unsigned long persistent, bool bidirectional,
                 ErrorInfo& err);

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "ImplDescriptor"; }
  int GetIOPClassNameId() override;

  // Duplicates `manager` and releases the one held before.
  void SetServantManager(CORBA::Object* manager);
  // Stores the default servant and returns the one held before, whose
  // reference the caller then drops (outside m_default_servant_lock).
  KAJ::ServantBase* SetDefaultServant(KAJ::ServantBase* servant);
  // The default servant (null: none) with a reference added by `add_ref`
  // (servants are counted by the POA's layer, not this one), both under
  // m_default_servant_lock, so that a servant replaced and dropped by
  // another thread meanwhile is never counted after its end. A per-POA
  // leaf lock, held for one count.
  KAJ::ServantBase* ShareDefaultServant(void (*add_ref)(KAJ::ServantBase*));

  // Read directly by the POA and the adapter (see the class comment).
  // One reference; set once, while requests may already be dispatching
  // (write it with SetServantManager), so dispatch loads it.
  std::atomic<CORBA::Object*> m_servant_manager{nullptr};
  // The POA manages its reference; write it with SetDefaultServant.
  std::atomic<KAJ::ServantBase*> m_default_servant{nullptr};
  IOPString m_impl_id;
  IOPString m_intf_id;
  std::uint32_t m_persistent = 0;
  std::uint8_t m_unique_id = 0;
  std::uint8_t m_implicit_activation = 0;
  std::uint8_t m_use_default_servant = 0;
  std::uint32_t m_state_control = 0;
  std::uint8_t m_bidirectional = 0;

 private:
  ~ImplDescriptor() override;

  CriticalSection m_default_servant_lock;
};
