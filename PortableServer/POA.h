// PortableServer::POA, the interface of an object adapter (implemented by
// POAImpl), and POA_var. The operations are pure virtual in the fixed slot
// order: hierarchy, policy factories, servant management and activation,
// conversions, attributes. A POA is a pseudo object; its reference count is
// that of its implementation and thread-safe.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

class PortableServer::POA : public CORBA::Object {
 public:
  using _ptr_type = POA*;
  using _var_type = POA_var;

  // The exceptions (defined in Exceptions.h).
  class AdapterAlreadyExists;
  class AdapterInactive;
  class AdapterNonExistent;
  class InvalidPolicy;
  class NoServant;
  class ObjectAlreadyActive;
  class ObjectNotActive;
  class ServantAlreadyActive;
  class ServantNotActive;
  class WrongAdapter;
  class WrongPolicy;

  static POA* _duplicate(POA* p);
  static POA* _nil() { return nullptr; }
  // obj as a POA with one reference added when its object type is "POA";
  // nil (no reference added) otherwise.
  static POA* _narrow(CORBA::Object* obj);

  // Hierarchy.
  virtual POA* create_POA(const char* adapter_name, POAManager* a_POAManager,
                          const CORBA::PolicyList& policies) = 0;
  virtual POA* create_well_known_POA(CORBA::Octet key_type, POAManager* a_POAManager,
                                     const CORBA::PolicyList& policies) = 0;
  virtual POA* find_POA(const char* adapter_name, CORBA::Boolean activate_it) = 0;
  virtual void destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion) = 0;

  // Policy factories: a new policy that the caller owns.
  virtual ThreadPolicy* create_thread_policy(ThreadPolicyValue value) = 0;
  virtual LifespanPolicy* create_lifespan_policy(LifespanPolicyValue value) = 0;
  virtual IdUniquenessPolicy* create_id_uniqueness_policy(IdUniquenessPolicyValue value) = 0;
  virtual IdAssignmentPolicy* create_id_assignment_policy(IdAssignmentPolicyValue value) = 0;
  virtual ImplicitActivationPolicy* create_implicit_activation_policy(
      ImplicitActivationPolicyValue value) = 0;
  virtual ServantRetentionPolicy* create_servant_retention_policy(
      ServantRetentionPolicyValue value) = 0;
  virtual RequestProcessingPolicy* create_request_processing_policy(
      RequestProcessingPolicyValue value) = 0;
  virtual StateControlPolicy* create_state_control_policy(StateControlPolicyValue value) = 0;
  virtual ConcurrencyStrategyPolicy* create_concurrency_strategy_policy(
      ConcurrencyStrategyPolicyValue value) = 0;

  // Servant manager, default servant, activation. Servants returned carry
  // one reference for the caller; ObjectIds returned belong to the caller.
  virtual ServantManager* get_servant_manager() = 0;
  virtual void set_servant_manager(ServantManager* imgr) = 0;
  virtual Servant get_servant() = 0;
  virtual void set_servant(Servant p_servant) = 0;
  virtual ObjectId* activate_object(Servant p_servant) = 0;
  virtual void activate_object_with_id(const ObjectId& id, Servant p_servant) = 0;
  virtual void deactivate_object(const ObjectId& oid) = 0;

  // References and identities. References returned belong to the caller.
  virtual CORBA::Object* create_reference(const char* intf) = 0;
  virtual CORBA::Object* create_reference_with_id(const ObjectId& oid, const char* intf) = 0;
  // As create_reference_with_id, passing hook_arg to the ORB's activation
  // observer.
  virtual CORBA::Object* KAJ__create_reference_with_id(const ObjectId& oid, const char* intf,
                                                       void* hook_arg) = 0;
  virtual ObjectId* servant_to_id(Servant p_servant) = 0;
  virtual CORBA::Object* servant_to_reference(Servant p_servant) = 0;
  virtual Servant reference_to_servant(CORBA::Object* reference) = 0;
  virtual ObjectId* reference_to_id(CORBA::Object* reference) = 0;
  virtual Servant id_to_servant(const ObjectId& oid) = 0;
  virtual CORBA::Object* id_to_reference(const ObjectId& oid) = 0;

  // Attributes. the_name's string is the caller's (CORBA::string_free); the
  // objects carry one reference for the caller.
  virtual char* the_name() = 0;
  virtual POA* the_parent() = 0;
  virtual POAManager* the_POAManager() = 0;
  virtual void the_activator(AdapterActivator* activator) = 0;
  virtual AdapterActivator* the_activator() = 0;

  // Appended after the fixed slots above.
  // The children in creation order, each with one reference for the
  // caller, in a new list the caller owns.
  virtual POAList* the_children() = 0;

 protected:
  // Marks the object as a pseudo object; the implementation stamps "POA".
  POA();
  ~POA() override;
};

class PortableServer::POA_var : public KAJ::TInterfaceVar<PortableServer::POA> {
 public:
  POA_var() = default;
  POA_var(POA* adopted) : TInterfaceVar(adopted) {}
  POA_var(const POA_var&) = delete;

  POA_var& operator=(POA* adopted) {
    Adopt(adopted);
    return *this;
  }
  POA_var& operator=(const POA_var& other) {
    CopyFrom(other);
    return *this;
  }
};
