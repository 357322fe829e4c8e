// The PortableServer module, mapped to a class whose nested classes are the
// module's interfaces, holders, exceptions and ObjectId. This header names
// them all; the headers included at its end define them, one concern each.
// Applications include this header alone: it brings the CORBA namespace
// and CORBA::ORB (ORB_var, ORB_init) too. No state; any thread.
#pragma once

#include "PortableServer/InterfaceVar.h"
#include "orbcore/corba/CORBA.h"
#include "orbcore/orb/CORBAORB.h"

class ServerRequestImpl;

class PortableServer {
 public:
  PortableServer& operator=(const PortableServer&) = default;

  // sequence<octet> ObjectId and its holders.
  class ObjectId;
  class ObjectId_var;
  class ObjectId_out;

  // Servants (the servant base classes).
  class ServantBase;
  using Servant = ServantBase*;
  class ServantBase_var;
  class RefCountServantBase;
  class DynamicImplementation;
  class ValueCountBase;
  class ValueRefCountBase;

  // Raised by servant managers to redirect a request.
  class ForwardRequest;
  class ForwardRequest_var;

  // Interfaces, their holders and out-parameter types.
  class POA;
  using POA_ptr = POA*;
  class POA_var;
  using POA_out = KAJ::TInterfaceOut<POA, POA_var>;

  // sequence<POA> POAList (POA::the_children) and its holder.
  class POAList;
  class POAList_var;

  class POAManager;
  using POAManager_ptr = POAManager*;
  class POAManager_var;
  using POAManager_out = KAJ::TInterfaceOut<POAManager, POAManager_var>;

  class Current;
  using Current_ptr = Current*;
  class Current_var;
  using Current_out = KAJ::TInterfaceOut<Current, Current_var>;

  class AdapterActivator;
  using AdapterActivator_ptr = AdapterActivator*;
  class AdapterActivator_var;
  using AdapterActivator_out = KAJ::TInterfaceOut<AdapterActivator, AdapterActivator_var>;

  class ServantManager;
  using ServantManager_ptr = ServantManager*;
  class ServantManager_var;
  using ServantManager_out = KAJ::TInterfaceOut<ServantManager, ServantManager_var>;

  class ServantActivator;
  using ServantActivator_ptr = ServantActivator*;
  class ServantActivator_var;
  using ServantActivator_out = KAJ::TInterfaceOut<ServantActivator, ServantActivator_var>;

  class ServantLocator;
  using ServantLocator_ptr = ServantLocator*;
  class ServantLocator_var;
  using ServantLocator_out = KAJ::TInterfaceOut<ServantLocator, ServantLocator_var>;

  // The policies. Values are 32-bit: a factory accepts any number and a
  // policy returns it unchanged, so the enumerations fix their width.
  enum ThreadPolicyValue : CORBA::ULong { ORB_CTRL_MODEL = 0, SINGLE_THREAD_MODEL = 1 };
  enum LifespanPolicyValue : CORBA::ULong { TRANSIENT = 0, PERSISTENT = 1 };
  enum IdUniquenessPolicyValue : CORBA::ULong { UNIQUE_ID = 0, MULTIPLE_ID = 1 };
  enum IdAssignmentPolicyValue : CORBA::ULong { USER_ID = 0, SYSTEM_ID = 1 };
  enum ImplicitActivationPolicyValue : CORBA::ULong {
    IMPLICIT_ACTIVATION = 0,
    NO_IMPLICIT_ACTIVATION = 1
  };
  enum ServantRetentionPolicyValue : CORBA::ULong { RETAIN = 0, NON_RETAIN = 1 };
  enum RequestProcessingPolicyValue : CORBA::ULong {
    USE_ACTIVE_OBJECT_MAP_ONLY = 0,
    USE_DEFAULT_SERVANT = 1,
    USE_SERVANT_MANAGER = 2
  };
  // 1 turns the adapter's state control on; any other value leaves it off.
  using StateControlPolicyValue = CORBA::ULong;
  // Kept by the POA, not interpreted.
  using ConcurrencyStrategyPolicyValue = CORBA::ULong;

  // The standard policy type numbers that policy_type() reports.
  static constexpr CORBA::PolicyType THREAD_POLICY_ID = 16;
  static constexpr CORBA::PolicyType LIFESPAN_POLICY_ID = 17;
  static constexpr CORBA::PolicyType ID_UNIQUENESS_POLICY_ID = 18;
  static constexpr CORBA::PolicyType ID_ASSIGNMENT_POLICY_ID = 19;
  static constexpr CORBA::PolicyType IMPLICIT_ACTIVATION_POLICY_ID = 20;
  static constexpr CORBA::PolicyType SERVANT_RETENTION_POLICY_ID = 21;
  static constexpr CORBA::PolicyType REQUEST_PROCESSING_POLICY_ID = 22;

#define CORBEL_POLICY_NAMES(NAME) \
  class NAME;                     \
  using NAME##_ptr = NAME*;       \
  class NAME##_var;               \
  using NAME##_out = KAJ::TInterfaceOut<NAME, NAME##_var>;
  CORBEL_POLICY_NAMES(ThreadPolicy)
  CORBEL_POLICY_NAMES(LifespanPolicy)
  CORBEL_POLICY_NAMES(IdUniquenessPolicy)
  CORBEL_POLICY_NAMES(IdAssignmentPolicy)
  CORBEL_POLICY_NAMES(ImplicitActivationPolicy)
  CORBEL_POLICY_NAMES(ServantRetentionPolicy)
  CORBEL_POLICY_NAMES(RequestProcessingPolicy)
  CORBEL_POLICY_NAMES(StateControlPolicy)
  CORBEL_POLICY_NAMES(ConcurrencyStrategyPolicy)
#undef CORBEL_POLICY_NAMES

  // The octets of id without its last one (normally the terminating zero,
  // which is not looked at), as a new string the caller frees with
  // CORBA::string_free. BAD_PARAM for an empty id or a zero among the kept
  // octets; NO_MEMORY when the string cannot be allocated.
  static char* ObjectId_to_string(const ObjectId& id);
  // The characters of s and its terminating zero (null counts as ""), as a
  // new ObjectId the caller owns. NO_MEMORY when it cannot be allocated.
  static ObjectId* string_to_ObjectId(const char* s);
};

// The headers below are parts of this one and refuse to be included alone.
// Their order is that of their dependencies.
#define CORBEL_PORTABLESERVER_INSIDE 1
// clang-format off
#include "PortableServer/ObjectId.h"
#include "PortableServer/ServantBase.h"
#include "PortableServer/RefCountServantBase.h"
#include "PortableServer/DynamicImplementation.h"
#include "PortableServer/ValueCountBase.h"
#include "PortableServer/ValueRefCountBase.h"
#include "PortableServer/POA.h"
#include "PortableServer/POAList.h"
#include "PortableServer/POAManager.h"
#include "PortableServer/Current.h"
#include "PortableServer/AdapterActivator.h"
#include "PortableServer/ServantManager.h"
#include "PortableServer/ServantActivator.h"
#include "PortableServer/ServantLocator.h"
#include "PortableServer/Policies.h"
#include "PortableServer/Exceptions.h"
// clang-format on
#undef CORBEL_PORTABLESERVER_INSIDE
