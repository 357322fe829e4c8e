// Minimal implementations of the PortableServer interfaces for the holder and
// exception tests. Each records its destruction in a caller's counter, so a
// test sees both the reference count and the end of the object.
#pragma once

#include <PortableServer/PortableServer.h>

namespace fakes {

// Counts the destructions of the objects that point at it.
struct Destructions {
  // A plain int without locking, so objects that share a counter must be destroyed on one thread
  // or with the threads joined first.
  int count = 0;
};

// Sits between an interface and its fake and adds only the destruction note; reference counting
// stays with Base. The destructor is protected here, but a derived fake that declares none gets a
// public one, so a test may also keep such a fake on the stack.
template <typename Base>
class Tracked : public Base {
 public:
  // The counter belongs to the caller and must outlive the object, since the destructor writes to
  // it. Null means that the destruction goes unrecorded.
  explicit Tracked(Destructions* d) : m_destructions(d) {}

 protected:
  // Runs once per object, after the derived fake's own members are gone and before Base is torn
  // down.
  ~Tracked() override {
    if (m_destructions != nullptr) ++m_destructions->count;
  }

 private:
  Destructions* m_destructions;
};

// A plain reference object, for ForwardRequest and the narrowing tests.
class Object : public Tracked<CORBA::Object> {
 public:
  using Tracked::Tracked;
  // Public, so that a test can choose the type object by object; POA below fixes its own in the
  // constructor.
  void StampType(const char* type) { KAJ__SetObjectType(type); }
};

// Useful only as an object with an identity, a type and a reference count: each POA operation
// overridden here throws.
class POA : public Tracked<PortableServer::POA> {
 public:
  // The type is set at construction, so the object already carries it when a test first narrows
  // it.
  explicit POA(Destructions* d = nullptr) : Tracked(d) { KAJ__SetObjectType("POA"); }

  // The noreturn attribute lets overrides with a result end without a return statement. Throwing,
  // rather than returning null, stops a test that strays into an operation instead of letting it
  // go on with an invented result.
  [[noreturn]] static void Unused() { throw CORBA::NO_IMPLEMENT(); }
  PortableServer::POA* create_POA(const char*, PortableServer::POAManager*,
                                  const CORBA::PolicyList&) override {
    Unused();
  }
  PortableServer::POA* create_well_known_POA(CORBA::Octet, PortableServer::POAManager*,
                                             const CORBA::PolicyList&) override {
    Unused();
  }
  PortableServer::POA* find_POA(const char*, CORBA::Boolean) override { Unused(); }
  // Throws like the rest and ends nothing, so the destruction counter moves only when the C++
  // object itself goes.
  void destroy(CORBA::Boolean, CORBA::Boolean) override { Unused(); }
  PortableServer::ThreadPolicy* create_thread_policy(PortableServer::ThreadPolicyValue) override {
    Unused();
  }
  PortableServer::LifespanPolicy* create_lifespan_policy(
      PortableServer::LifespanPolicyValue) override {
    Unused();
  }
  PortableServer::IdUniquenessPolicy* create_id_uniqueness_policy(
      PortableServer::IdUniquenessPolicyValue) override {
    Unused();
  }
  PortableServer::IdAssignmentPolicy* create_id_assignment_policy(
      PortableServer::IdAssignmentPolicyValue) override {
    Unused();
  }
  PortableServer::ImplicitActivationPolicy* create_implicit_activation_policy(
      PortableServer::ImplicitActivationPolicyValue) override {
    Unused();
  }
  PortableServer::ServantRetentionPolicy* create_servant_retention_policy(
      PortableServer::ServantRetentionPolicyValue) override {
    Unused();
  }
  PortableServer::RequestProcessingPolicy* create_request_processing_policy(
      PortableServer::RequestProcessingPolicyValue) override {
    Unused();
  }
  PortableServer::StateControlPolicy* create_state_control_policy(
      PortableServer::StateControlPolicyValue) override {
    Unused();
  }
  PortableServer::ConcurrencyStrategyPolicy* create_concurrency_strategy_policy(
      PortableServer::ConcurrencyStrategyPolicyValue) override {
    Unused();
  }
  PortableServer::ServantManager* get_servant_manager() override { Unused(); }
  void set_servant_manager(PortableServer::ServantManager*) override { Unused(); }
  PortableServer::Servant get_servant() override { Unused(); }
  void set_servant(PortableServer::Servant) override { Unused(); }
  PortableServer::ObjectId* activate_object(PortableServer::Servant) override { Unused(); }
  void activate_object_with_id(const PortableServer::ObjectId&, PortableServer::Servant) override {
    Unused();
  }
  void deactivate_object(const PortableServer::ObjectId&) override { Unused(); }
  CORBA::Object* create_reference(const char*) override { Unused(); }
  CORBA::Object* create_reference_with_id(const PortableServer::ObjectId&, const char*) override {
    Unused();
  }
  CORBA::Object* KAJ__create_reference_with_id(const PortableServer::ObjectId&, const char*,
                                               void*) override {
    Unused();
  }
  PortableServer::ObjectId* servant_to_id(PortableServer::Servant) override { Unused(); }
  CORBA::Object* servant_to_reference(PortableServer::Servant) override { Unused(); }
  PortableServer::Servant reference_to_servant(CORBA::Object*) override { Unused(); }
  PortableServer::ObjectId* reference_to_id(CORBA::Object*) override { Unused(); }
  PortableServer::Servant id_to_servant(const PortableServer::ObjectId&) override { Unused(); }
  CORBA::Object* id_to_reference(const PortableServer::ObjectId&) override { Unused(); }
  char* the_name() override { Unused(); }
  PortableServer::POA* the_parent() override { Unused(); }
  PortableServer::POAManager* the_POAManager() override { Unused(); }
  void the_activator(PortableServer::AdapterActivator*) override { Unused(); }
  PortableServer::AdapterActivator* the_activator() override { Unused(); }
  PortableServer::POAList* the_children() override { Unused(); }
};

class POAManager : public Tracked<PortableServer::POAManager> {
 public:
  // Without an argument the manager works the same but its destruction is not recorded.
  explicit POAManager(Destructions* d = nullptr) : Tracked(d) {}
  void activate() override {}
  void hold_requests(CORBA::Boolean) override {}
  void discard_requests(CORBA::Boolean) override {}
  void deactivate(CORBA::Boolean, CORBA::Boolean) override {}
  // A fixed answer, not tied to the calls above: after activate() the state still reads HOLDING.
  State get_state() override { return HOLDING; }
};

// Behaves as if no request were being served: each operation overridden here throws NoContext.
class Current : public Tracked<PortableServer::Current> {
 public:
  explicit Current(Destructions* d = nullptr) : Tracked(d) {}
  PortableServer::POA* get_POA() override { throw PortableServer::Current::NoContext(); }
  PortableServer::ObjectId* get_object_id() override { throw PortableServer::Current::NoContext(); }
  char* get_interface_id() override { throw PortableServer::Current::NoContext(); }
  // Throws before writing to the reference parameters, so the caller's four variables keep their
  // old values.
  void KAJ__get_object_id(const CORBA::Octet*&, CORBA::ULong&, const CORBA::Octet*&,
                          CORBA::ULong&) override {
    throw PortableServer::Current::NoContext();
  }
  const char* KAJ__get_interface_id() override { throw PortableServer::Current::NoContext(); }
};

// Puts another polymorphic base first, so that the CORBA::Object virtual
// base does not sit at the start of the object.
struct LeadingBase {
  // A virtual member makes this base polymorphic, which the derived class's layout depends on.
  virtual ~LeadingBase() = default;
  // Widens the gap, so a pointer cast without the proper base adjustment lands visibly off the
  // CORBA::Object part.
  int padding[3] = {};
};

// An application's adapter activator, as an application would write one.
class AdapterActivator : public LeadingBase, public PortableServer::AdapterActivator {
 public:
  // Unlike Tracked, this class needs a real counter: the destructor increments it without a null
  // check.
  explicit AdapterActivator(Destructions* d) : m_destructions(d) {}
  // Zero is false: no adapter was made for the name.
  CORBA::Boolean unknown_adapter(PortableServer::POA*, const char*) override { return 0; }

 protected:
  // Protected, so the object must be created with new and ended through its reference count; a
  // local variable would not compile.
  ~AdapterActivator() override { ++m_destructions->count; }

 private:
  Destructions* m_destructions;
};

class ServantActivator : public Tracked<PortableServer::ServantActivator> {
 public:
  explicit ServantActivator(Destructions* d = nullptr) : Tracked(d) {}
  // Null stands for no servant, so a caller must not expect one to dispatch to.
  PortableServer::Servant incarnate(const PortableServer::ObjectId&,
                                    PortableServer::POA*) override {
    return nullptr;
  }
  void etherealize(const PortableServer::ObjectId&, PortableServer::POA*, PortableServer::Servant,
                   CORBA::Boolean, CORBA::Boolean) override {}
};

class ServantLocator : public Tracked<PortableServer::ServantLocator> {
 public:
  explicit ServantLocator(Destructions* d = nullptr) : Tracked(d) {}
  // The cookie is left unwritten; a caller that reads it afterwards sees what it put there.
  PortableServer::Servant preinvoke(const PortableServer::ObjectId&, PortableServer::POA*,
                                    const char*, Cookie&) override {
    return nullptr;
  }
  void postinvoke(const PortableServer::ObjectId&, PortableServer::POA*, const char*, Cookie,
                  PortableServer::Servant) override {}
};

// A thread policy counted by its own slots; it notes any use of the
// CORBA::Object count, which a policy holder must never touch.
class ThreadPolicy : public PortableServer::ThreadPolicy {
 public:
  explicit ThreadPolicy(Destructions* d) : m_destructions(d) {}

  // Hands back the same object with one more reference, which the caller must give up through
  // ReleaseReference.
  CORBA::Policy* DuplicateReference() override {
    ++m_count;
    return this;
  }
  // From the initial 1, one duplicate makes 2; the first release leaves 1 and the second reaches 0
  // and deletes. Count() may be read only while a reference remains.
  void ReleaseReference() override {
    if (--m_count == 0) delete this;
  }
  // Neither override touches m_count, so a stray use cannot delete the policy; it only shows in
  // ObjectCountUses().
  void KAJ__AddRef() override { ++m_object_count_uses; }
  void KAJ__Release() override { ++m_object_count_uses; }
  CORBA::ULong GetPolicyKind() override { return 1000; }
  PortableServer::ThreadPolicyValue value() override { return PortableServer::ORB_CTRL_MODEL; }

  int Count() const { return m_count; }
  // Add and release both raise it, so a balanced pair reads 2 instead of cancelling out to 0.
  int ObjectCountUses() const { return m_object_count_uses; }

 protected:
  ~ThreadPolicy() override { ++m_destructions->count; }

 private:
  Destructions* m_destructions;
  int m_count = 1;
  int m_object_count_uses = 0;
};

// A servant whose reference count the holder tests read.
class Servant : public PortableServer::ServantBase {
 public:
  void KAJ__dispatch(ServerRequestImpl*) override {}
  char* _primary_interface(const PortableServer::ObjectId&, PortableServer::POA*) override {
    return nullptr;
  }
  void _add_ref() override { ++m_count; }
  // Reaching zero deletes nothing, so a test can keep the servant on the stack and still read the
  // count after the last release.
  void _remove_ref() override { --m_count; }
  int Count() const { return m_count; }

 private:
  // Starts with the creator's reference: a holder that takes over that one and is then destroyed
  // leaves 0.
  int m_count = 1;
};

}  // namespace fakes
