// Servants, servant managers and helpers for the activation and conversion
// tests: counted and plain servants that name an interface, an activator
// that records each etherealize, and a scope that plays a running request
// in the thread's POA Current record.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "POATestSupport.h"
#include "orbcore/ref/OID.h"
#include "poa/POACurrentImpl.h"

namespace poatest {

using PS = PortableServer;

inline PS::ObjectId Id(const char* text) {
  const auto length = static_cast<CORBA::ULong>(std::strlen(text));
  PS::ObjectId id(length);
  id.length(length);
  std::memcpy(id.KAJ__data(), text, length);
  return id;
}

inline std::string Text(const PS::ObjectId& id) {
  return std::string(reinterpret_cast<const char*>(id.get_buffer()), id.length());
}

// A reference-counted servant that counts its deletions; its interface is
// "IDL:Test:1.0" unless told to name none.
class CountedServant : public PS::RefCountServantBase {
 public:
  explicit CountedServant(std::atomic<int>* deletions = nullptr, bool names_interface = true)
      : m_deletions(deletions), m_names_interface(names_interface) {}
  ~CountedServant() override {
    if (m_deletions != nullptr) m_deletions->fetch_add(1);
  }
  void KAJ__dispatch(ServerRequestImpl*) override {}
  char* _primary_interface(const PS::ObjectId&, PS::POA*) override {
    return m_names_interface ? CORBA::string_dup("IDL:Test:1.0") : nullptr;
  }
  [[nodiscard]] std::uint32_t Count() const { return KAJ__GetCount(); }
  // What a generated skeleton's typed _this() does.
  CORBA::Object* _this() { return KAJ__this(); }

 private:
  std::atomic<int>* m_deletions;
  bool m_names_interface;
};

// A servant that does not count (the application keeps it).
class PlainServant : public PS::ServantBase {
 public:
  void KAJ__dispatch(ServerRequestImpl*) override {}
  char* _primary_interface(const PS::ObjectId&, PS::POA*) override {
    return CORBA::string_dup("IDL:Plain:1.0");
  }
};

class DynamicServant : public PS::DynamicImplementation {
 public:
  void KAJ__dispatch(ServerRequestImpl*) override {}
  char* _primary_interface(const PS::ObjectId&, PS::POA*) override {
    return CORBA::string_dup("IDL:Dynamic:1.0");
  }
};

// Records every etherealize; optionally drops a servant reference there
// (the usual end of a counted servant) or raises.
class RecordingActivator : public PS::ServantActivator {
 public:
  struct Call {
    std::string id;
    PS::Servant servant;
    bool cleanup;
    bool remaining;
    bool still_active;  // the id was still bound when etherealize ran
  };
  PS::Servant incarnate(const PS::ObjectId&, PS::POA*) override { return nullptr; }
  void etherealize(const PS::ObjectId& oid, PS::POA* adapter, PS::Servant serv,
                   CORBA::Boolean cleanup_in_progress,
                   CORBA::Boolean remaining_activations) override {
    bool active = true;
    try {
      PS::Servant found = adapter->id_to_servant(oid);
      found->_remove_ref();
    } catch (const PS::POA::ObjectNotActive&) {
      active = false;
    }
    calls.push_back({Text(oid), serv, cleanup_in_progress == 1, remaining_activations == 1, active});
    if (drop_reference) serv->_remove_ref();
    if (raise) throw CORBA::TRANSIENT();
  }
  std::vector<Call> calls;
  bool drop_reference = false;
  bool raise = false;
};

class NullLocator : public PS::ServantLocator {
 public:
  PS::Servant preinvoke(const PS::ObjectId&, PS::POA*, const char*, Cookie&) override {
    return nullptr;
  }
  void postinvoke(const PS::ObjectId&, PS::POA*, const char*, Cookie, PS::Servant) override {}
};

// A bare servant manager, neither activator nor locator.
class BareManager : public PS::ServantManager {};

// Plays a request of `poa` on `servant` for object `id` in the calling
// thread's POA Current record, as dispatch does, and restores the record.
class RunningRequest {
 public:
  RunningRequest(POAImpl* poa, PS::ServantBase* servant, const char* id)
      : m_current(poa->GetPOACurrent()),
        m_oid(new OID(id, static_cast<std::uint32_t>(std::strlen(id)), 1)),
        m_saved_poa(m_current->GetPOAImpl()),
        m_saved_oid(m_current->GetOID()),
        m_saved_id(m_current->GetId()) {
    m_current->SetPOAImpl(poa);
    m_current->SetOID(m_oid.get());
    m_current->SetId(servant->KAJ__id());
  }
  ~RunningRequest() {
    m_current->SetPOAImpl(m_saved_poa);
    m_current->SetOID(m_saved_oid);
    m_current->SetId(m_saved_id);
  }

 private:
  POACurrentImpl* m_current;
  IOPRef<OID> m_oid;
  POAImpl* m_saved_poa;
  const OID* m_saved_oid;
  unsigned long m_saved_id;
};

// Policies by name for the tables.
struct PolicyChoice {
  PS::IdAssignmentPolicyValue id_assignment = PS::SYSTEM_ID;
  PS::ServantRetentionPolicyValue retention = PS::RETAIN;
  PS::RequestProcessingPolicyValue processing = PS::USE_ACTIVE_OBJECT_MAP_ONLY;
  PS::IdUniquenessPolicyValue uniqueness = PS::UNIQUE_ID;
  PS::ImplicitActivationPolicyValue implicit = PS::NO_IMPLICIT_ACTIVATION;
};

inline PS::POA* MakeChild(PS::POA* parent, const char* name, const PolicyChoice& c) {
  CORBA::PolicyList policies = Policies({parent->create_id_assignment_policy(c.id_assignment),
                                         parent->create_servant_retention_policy(c.retention),
                                         parent->create_request_processing_policy(c.processing),
                                         parent->create_id_uniqueness_policy(c.uniqueness),
                                         parent->create_implicit_activation_policy(c.implicit)});
  PS::POAManager_var manager = parent->the_POAManager();
  return parent->create_POA(name, manager.in(), policies);
}

// Whether an operation got past its policy check: anything but WrongPolicy.
inline bool PassesPolicy(const std::function<void()>& call) {
  try {
    call();
  } catch (const PS::POA::WrongPolicy&) {
    return false;
  } catch (const CORBA::Exception&) {
  }
  return true;
}

// The root POA's fixture with child POAs that it releases before the ORB.
class ChildPOAFixture : public POAFixture {
 protected:
  PS::POA* Child(const char* name, const PolicyChoice& c, PS::POA* parent = nullptr) {
    m_children.emplace_back(MakeChild(parent != nullptr ? parent : m_root.in(), name, c));
    return m_children.back().in();
  }
  void TearDown() override {
    m_children.clear();
    POAFixture::TearDown();
  }
  std::list<PS::POA_var> m_children;
};

}  // namespace poatest
