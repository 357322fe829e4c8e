// The nine policy interfaces of the PortableServer module and their holders.
// Each is a CORBA::Policy that adds value(); references are counted with the
// policy's own DuplicateReference / ReleaseReference slots (the ORB core's
// CORBA::release overload for policies), never with the object's count.
// Policies are immutable; holders are not synchronised.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

// One interface class and its holder, alike for every policy but in name
// and value type.
#define CORBEL_POLICY_INTERFACE(NAME, VALUE)                                             \
  class PortableServer::NAME : public CORBA::Policy {                                    \
   public:                                                                               \
    using _ptr_type = NAME*;                                                             \
    using _var_type = NAME##_var;                                                        \
                                                                                         \
    static NAME* _duplicate(NAME* p) {                                                   \
      if (p != nullptr) p->DuplicateReference();                                         \
      return p;                                                                          \
    }                                                                                    \
    static NAME* _nil() { return nullptr; }                                              \
                                                                                         \
    virtual VALUE value() = 0;                                                           \
                                                                                         \
   protected:                                                                            \
    NAME();                                                                              \
    ~NAME() override;                                                                    \
  };                                                                                     \
                                                                                         \
  class PortableServer::NAME##_var : public KAJ::TInterfaceVar<PortableServer::NAME> {   \
   public:                                                                               \
    NAME##_var() = default;                                                              \
    NAME##_var(NAME* adopted) : TInterfaceVar(adopted) {}                                \
    NAME##_var(const NAME##_var& other) : TInterfaceVar(NAME::_duplicate(other.in())) {} \
                                                                                         \
    NAME##_var& operator=(NAME* adopted) {                                               \
      Adopt(adopted);                                                                    \
      return *this;                                                                      \
    }                                                                                    \
    NAME##_var& operator=(const NAME##_var& other) {                                     \
      CopyFrom(other);                                                                   \
      return *this;                                                                      \
    }                                                                                    \
                                                                                         \
   private:                                                                              \
    using TInterfaceVar::free;                                                           \
    using TInterfaceVar::reset;                                                          \
  };

// Each use defines two classes, the interface and its _var holder, which PortableServer.h has
// already declared as nested names; a new policy therefore needs an entry in CORBEL_POLICY_NAMES
// there and a line here, before the #undef. The second argument is what value() returns, an
// enumeration or, for the last two policies, a plain CORBA::ULong. The macro only declares the
// interface's constructor and destructor, so each policy also needs them defined out of line. A
// holder built from a raw pointer takes over the caller's reference without counting, while a
// copied holder first calls DuplicateReference through _duplicate, which accepts null.
CORBEL_POLICY_INTERFACE(ThreadPolicy, ThreadPolicyValue)
CORBEL_POLICY_INTERFACE(LifespanPolicy, LifespanPolicyValue)
CORBEL_POLICY_INTERFACE(IdUniquenessPolicy, IdUniquenessPolicyValue)
CORBEL_POLICY_INTERFACE(IdAssignmentPolicy, IdAssignmentPolicyValue)
CORBEL_POLICY_INTERFACE(ImplicitActivationPolicy, ImplicitActivationPolicyValue)
CORBEL_POLICY_INTERFACE(ServantRetentionPolicy, ServantRetentionPolicyValue)
CORBEL_POLICY_INTERFACE(RequestProcessingPolicy, RequestProcessingPolicyValue)
CORBEL_POLICY_INTERFACE(StateControlPolicy, StateControlPolicyValue)
CORBEL_POLICY_INTERFACE(ConcurrencyStrategyPolicy, ConcurrencyStrategyPolicyValue)

#undef CORBEL_POLICY_INTERFACE
