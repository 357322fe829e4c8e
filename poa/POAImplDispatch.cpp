// POAImpl: request dispatch, from the request processor to the servant's
// upcall and back. Every outcome is left as a status in the caller's
// ErrorInfo; nothing is thrown out of DispatchRequest. No POA lock is held
// across the upcall, except m_upcall_lock of a SINGLE_THREAD_MODEL POA; an
// etherealize that finishes a deactivation runs under m_activation_lock.
#include <cstring>
#include <new>

#include "adapter/ActiveObject.h"
#include "adapter/ImplDescriptor.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/ref/ZEVObjKey.h"
#include "orbcore/request/ObjectAdapter.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "poa/POACurrentImpl.h"
#include "poa/POAImpl.h"
#include "poa/POAManagerImpl.h"
#include "poa/POAUpcallFrame.h"

namespace {

constexpr char kObjectRepositoryId[] = "IDL:omg.org/CORBA/Object:1.0";

// Runs `call`; what it raises goes to err by the ORB core's mappings.
// Anything that is no CORBA exception becomes UNKNOWN (traced): the request
// still gets its one answer. False when it raised.
template <typename Fn>
bool CallMapped(ErrorInfo& err, Fn call) {
  try {
    call();
    return true;
  } catch (const CORBA::SystemException& e) {
    IOPCORBAMap::MapSystemExceptionToErrorInfo(e, err);
  } catch (const CORBA::UserException& e) {
    IOPCORBAMap::MapUserExceptionToErrorInfo(e, err);
  } catch (...) {
    IOPTrace::Error("POA upcall raised a non-CORBA exception");
    err.SetIOPErrorFromStatus(IOPStatus::kUnknown);
  }
  return false;
}

// A servant manager's call; a ForwardRequest it raises becomes the
// request's forward (state 2, err untouched) and ends the dispatch like a
// failure. False when the call raised.
template <typename Fn>
bool CallManager(ServerRequestImpl* request, ErrorInfo& err, Fn call) {
  try {
    call();
    return true;
  } catch (const PortableServer::ForwardRequest& forward) {
    IOR* ior = nullptr;
    CORBA::Object* target = forward.forward_reference.in();
    if (target != nullptr && target->KAJ__GetObjRef() != nullptr) {
      ior = target->KAJ__GetObjRef()->GetIOR();
      if (ior != nullptr) ior->AddReference();  // the request adopts it
    }
    request->SetForwardIOR(ior);
    request->SetState(ServerRequestImpl::kForwarded);
    return false;
  } catch (...) {
    // Every other exception as an upcall's.
    return CallMapped(err, [] { throw; });
  }
}

// The servant's face that the POA calls (KAJ::ServantBase carries only the
// identity): every servant is a PortableServer::ServantBase.
PortableServer::ServantBase* AsServant(KAJ::ServantBase* servant) {
  return static_cast<PortableServer::ServantBase*>(servant);
}

void AddRefServant(KAJ::ServantBase* servant) { AsServant(servant)->_add_ref(); }

// The octets of oid as the ObjectId the servant manager sees, not copied.
PortableServer::ObjectId ViewOf(const OID* oid) {
  auto* bytes = const_cast<CORBA::Octet*>(oid->GetBytes());
  return PortableServer::ObjectId(oid->GetLength(), oid->GetLength(), bytes, 0);
}

bool HasObjectType(CORBA::Object* object, const char* kind) {
  const char* type = object->KAJ__GetObjectType();
  return type != nullptr && std::strcmp(type, kind) == 0;
}

// Saves the calling thread's POA Current record and sets it back when it
// goes (or on Restore), whatever the dispatch did meanwhile. Without a
// Current it does nothing.
class CurrentScope {
 public:
  CurrentScope(POACurrentImpl* current, ErrorInfo& err) : m_err(err) {
    if (current == nullptr) return;
    if (CallMapped(err, [&] {
          m_oid = current->GetOID();
          m_app_oid = current->GetAppOID();
          m_poa = current->GetPOAImpl();
          m_interface_id = current->GetInterfaceId();
          m_id = current->GetId();
        })) {
      m_current = current;
    }
  }
  ~CurrentScope() { Restore(); }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

  // Whether the record was saved (and so is restored).
  [[nodiscard]] bool Saved() const noexcept { return m_current != nullptr; }

  // The request's values. False (err set) when the record refused them.
  bool Enter(POAImpl* poa, const OID* oid, const OID* app_oid, const char* interface_id) {
    if (m_current == nullptr) return true;
    return CallMapped(m_err, [&] {
      m_current->SetOID(oid);
      m_current->SetAppOID(app_oid);
      m_current->SetPOAImpl(poa);
      m_current->SetInterfaceId(interface_id);
    });
  }

  // The saved values back; once only. A failure goes to err (the first
  // status is kept when there is one already).
  bool Restore() {
    POACurrentImpl* current = m_current;
    if (current == nullptr) return true;
    m_current = nullptr;
    ErrorInfo local;
    const bool done = CallMapped(local, [&] {
      current->SetId(m_id);
      current->SetOID(m_oid);
      current->SetAppOID(m_app_oid);
      current->SetPOAImpl(m_poa);
      current->SetInterfaceId(m_interface_id);
    });
    if (!done && !m_err.IsSet()) m_err.MoveFrom(local);
    return done;
  }

 private:
  ErrorInfo& m_err;
  POACurrentImpl* m_current = nullptr;
  const OID* m_oid = nullptr;
  const OID* m_app_oid = nullptr;
  POAImpl* m_poa = nullptr;
  const char* m_interface_id = nullptr;
  unsigned long m_id = 0;
};

// Holds a SINGLE_THREAD_MODEL POA's upcall lock for one dispatch; recursive,
// so a nested dispatch to the same POA on this thread (an urgent or
// collocated request made from inside an upcall) goes straight in.
class UpcallSerialiser {
 public:
  UpcallSerialiser(CriticalSection& lock, bool single_thread) : m_lock(single_thread ? &lock : nullptr) {
    if (m_lock != nullptr) m_lock->Enter();
  }
  ~UpcallSerialiser() {
    if (m_lock != nullptr) m_lock->Leave();
  }
  UpcallSerialiser(const UpcallSerialiser&) = delete;
  UpcallSerialiser& operator=(const UpcallSerialiser&) = delete;

 private:
  CriticalSection* m_lock;
};

// Answers the standard operations every object has; false for any other
// operation (the servant's own upcall runs it).
bool AnswerStandardOperation(PortableServer::ServantBase* servant, PortableServer::POA* poa,
                             ServerRequestImpl* request, const OID* oid, ErrorInfo& err) {
  const char* operation = request->GetOperation();
  if (operation == nullptr || operation[0] != '_') return false;
  CDROutputStream* out = request->GetDataOutputStream();
  if (std::strcmp(operation, "_non_existent") == 0 || std::strcmp(operation, "_not_existent") == 0) {
    // A servant was found: the object exists.
    if (!out->WriteBoolean(false)) err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return true;
  }
  if (std::strcmp(operation, "_interface") == 0) {
    // No interface repository: a nil reference (empty type id, no profile).
    if (!out->WriteString("") || !out->WriteULong(0)) err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return true;
  }
  if (std::strcmp(operation, "_is_a") != 0) return false;
  const char* asked = nullptr;
  std::uint32_t length = 0;
  if (!request->GetDataInputStream()->ReadStringView(asked, length)) {
    err.SetIOPErrorFromStatus(IOPStatus::kMarshal);
    return true;
  }
  bool is_a = std::strcmp(asked, kObjectRepositoryId) == 0;
  if (!is_a) {
    const PortableServer::ObjectId id = ViewOf(oid);
    CORBA::String_var primary;
    if (!CallMapped(err, [&] { primary = servant->_primary_interface(id, poa); })) return true;
    is_a = primary.in() != nullptr && std::strcmp(asked, primary.in()) == 0;
  }
  if (!out->WriteBoolean(is_a)) err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  return true;
}

}  // namespace

// ---- the dispatch ----

void POAImpl::DispatchRequest(ServerRequestImpl* request, ErrorInfo& err) {
  if (request == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  const char* operation = request->GetOperation();
  if (operation != nullptr && std::strcmp(operation, ServerRequestImpl::kLocateOperation) == 0) {
    DispatchLocate(request, err);
    return;
  }
  if (GetAdapterState() != POAManagerImpl::kActive) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterInactive);
    return;
  }
  ZEVObjKey* key = request->GetObjKey();
  if (key == nullptr || key->GetOID() == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kObjectNotActive);
    return;
  }
  POACurrentImpl* current = FindPOACurrent(err);
  if (err.IsSet()) return;
  UpcallSerialiser serialised(m_upcall_lock, m_thread_policy == PortableServer::SINGLE_THREAD_MODEL);
  POAUpcallFrame frame(this);
  CurrentScope scope(current, err);
  if (err.IsSet()) return;
  if (!scope.Enter(this, key->GetOID(), key->GetAppOID(), key->GetInterfaceId())) return;
  DispatchToServant(request, key, scope.Saved() ? current : nullptr, err);
}

void POAImpl::DispatchLocate(ServerRequestImpl* request, ErrorInfo& err) {
  // With a default servant every object of the POA counts as present. The
  // adapter state is not looked at: a locate request is answered from the
  // map alone.
  if (m_request_processing_policy == PortableServer::USE_DEFAULT_SERVANT) return;
  (void)m_adapter->LocateObject(request->GetObjKey(), err);
}

POACurrentImpl* POAImpl::FindPOACurrent(ErrorInfo& err) {
  POACurrentImpl* current = nullptr;
  // The ORB's failure to give the Current is the request's answer, not an
  // exception for the adapter's thread.
  (void)CallMapped(err, [&] { current = GetPOACurrent(); });
  return current;
}

void POAImpl::DispatchToServant(ServerRequestImpl* request, ZEVObjKey* key,
                                POACurrentImpl* current, ErrorInfo& err) {
  OID* oid = key->GetOID();
  if (m_servant_retention_policy == PortableServer::RETAIN) {
    bool started = false;
    IOPRef<ActiveObject> entry(m_adapter->BeginUpcall(oid, &started, err));
    if (err.IsSet()) return;
    if (started) {
      // The entry's upcall count keeps a deactivation from ending the
      // servant until this upcall is over; the servant reference is the
      // one every upcall holds.
      PortableServer::ServantBase* servant = AsServant(entry->GetServant());
      servant->_add_ref();
      RunUpcall(servant, request, oid, current, err);
      servant->_remove_ref();
      EndUpcallOn(entry.get());
      return;
    }
    // Not bound, or bound and being deactivated: as if absent.
  }
  ImplDescriptor* descriptor = m_impl_descriptor;
  if (descriptor->m_use_default_servant == 1) {
    if (KAJ::ServantBase* shared = descriptor->ShareDefaultServant(&AddRefServant)) {
      PortableServer::ServantBase* servant = AsServant(shared);
      RunUpcall(servant, request, oid, current, err);
      servant->_remove_ref();
      return;
    }
  }
  if (descriptor->m_servant_manager != nullptr) {
    InvokeServantManager(request, oid, err);
    return;
  }
  err.SetIOPErrorFromStatus(descriptor->m_use_default_servant == 1 ? IOPStatus::kServantNotActive
                                                                   : IOPStatus::kObjectNotActive);
}

void POAImpl::RunUpcall(PortableServer::ServantBase* servant, ServerRequestImpl* request,
                        const OID* oid, POACurrentImpl* current, ErrorInfo& err) {
  unsigned long saved_id = 0;
  if (current != nullptr &&
      !CallMapped(err, [&] {
        saved_id = current->GetId();
        current->SetId(servant->KAJ__id());
      })) {
    return;
  }
  if (!AnswerStandardOperation(servant, this, request, oid, err)) {
    (void)CallMapped(err, [&] { servant->KAJ__dispatch(request); });
  }
  if (current != nullptr) {
    ErrorInfo local;
    if (!CallMapped(local, [&] { current->SetId(saved_id); }) && !err.IsSet()) err.MoveFrom(local);
  }
}

// ---- the servant manager ----

void POAImpl::InvokeServantManager(ServerRequestImpl* request, const OID* oid, ErrorInfo& err) {
  if (request == nullptr || oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // The reference the dispatch holds: the manager stays alive until this
  // request is done with it, even if the POA is destroyed meanwhile.
  CORBA::Object_var manager =
      CORBA::Object::_duplicate(m_impl_descriptor->m_servant_manager.load(std::memory_order_acquire));
  if (CORBA::is_nil(manager.in())) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return;
  }
  if (m_servant_retention_policy == PortableServer::RETAIN) {
    InvokeActivator(manager.in(), request, oid, err);
  } else {
    InvokeLocator(manager.in(), request, oid, err);
  }
}

void POAImpl::InvokeActivator(CORBA::Object* manager, ServerRequestImpl* request, const OID* oid,
                              ErrorInfo& err) {
  if (!HasObjectType(manager, "ServantActivator")) {
    err.SetIOPErrorFromStatus(IOPStatus::kNotServantActivator);
    return;
  }
  auto* activator = static_cast<PortableServer::ServantActivator*>(manager);
  const PortableServer::ObjectId id = ViewOf(oid);
  PortableServer::ServantBase* servant = nullptr;
  if (!CallManager(request, err, [&] { servant = activator->incarnate(id, this); })) return;
  if (servant == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kServantNotActive);
    return;
  }
  PortableServer::ServantBase* loser = nullptr;
  IOPRef<ActiveObject> entry(RegisterIncarnation(servant, oid, &loser, err));
  if (loser != nullptr) {
    // Another thread's incarnation was registered first, or the POA went
    // meanwhile: this one is not used, and its end is the activator's, as
    // for any incarnation.
    ErrorInfo ignored;
    const bool still_active = m_adapter->IsServantActive(loser);
    const CORBA::Boolean cleanup = IsDestroyed() ? 1 : 0;
    if (!CallMapped(ignored, [&] {
          activator->etherealize(id, this, loser, cleanup, still_active ? 1 : 0);
        })) {
      if (IsTraceOn()) IOPTrace::Line(0, "etherealize of a redundant incarnation raised ", ignored.GetStatus());
    }
  }
  if (!entry) return;
  RunManagedUpcall(AsServant(entry->GetServant()), request, oid, err);
  EndUpcallOn(entry.get());
}

bool POAImpl::RunManagedUpcall(PortableServer::ServantBase* servant, ServerRequestImpl* request,
                               const OID* oid, ErrorInfo& err) {
  // The record names the id the servant manager was given, as both ids.
  POACurrentImpl* current = FindPOACurrent(err);
  if (err.IsSet()) return false;
  CurrentScope scope(current, err);
  if (err.IsSet()) return false;
  ZEVObjKey* key = request->GetObjKey();
  if (!scope.Enter(this, oid, oid, key != nullptr ? key->GetInterfaceId() : nullptr)) return false;
  servant->_add_ref();
  RunUpcall(servant, request, oid, scope.Saved() ? current : nullptr, err);
  servant->_remove_ref();
  return scope.Restore();
}

ActiveObject* POAImpl::RegisterIncarnation(PortableServer::ServantBase* servant, const OID* oid,
                                           PortableServer::ServantBase** loser, ErrorInfo& err) {
  OID* key_oid = const_cast<OID*>(oid);  // look-ups only read it
  *loser = servant;  // until it is registered
  // Under m_activation_lock, which activation takes around its own
  // check-then-register: the re-check and the registration are one step,
  // so one servant is registered for the id and the others lose.
  CriticalSectionGuard guard(m_activation_lock);
  // A POA destroyed while incarnate ran (it may block for long) has
  // emptied its map for the last time: a servant registered now would
  // never be etherealized.
  if (IsDestroyed()) {
    err.SetIOPErrorFromStatus(IOPStatus::kObjectNotExist);
    return nullptr;
  }
  bool started = false;
  IOPRef<ActiveObject> entry(m_adapter->BeginUpcall(key_oid, &started, err));
  if (err.IsSet()) return nullptr;
  if (started) {
    if (entry->GetServant() == servant) *loser = nullptr;  // incarnated twice, same servant
    return entry.release();
  }
  // A retired entry still listed is being removed by a deactivation that
  // holds this lock on another path; registering beside it is what the
  // map allows, and its removal takes the first entry, the old one.
  // The registration keeps its own copy of the id: the key's goes with the
  // request.
  IOPRef<OID> copy(new (std::nothrow) OID(oid->GetBytes(), oid->GetLength(), 1));
  if (!copy || !copy->IsValid()) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  RegisterServantLocked(copy.get(), servant, false, err);
  if (err.IsSet()) return nullptr;
  *loser = nullptr;
  entry.reset(m_adapter->BeginUpcall(key_oid, &started, err));
  if (started) return entry.release();
  if (!err.IsSet()) err.SetIOPErrorFromStatus(IOPStatus::kObjectNotActive);
  return nullptr;
}

void POAImpl::InvokeLocator(CORBA::Object* manager, ServerRequestImpl* request, const OID* oid,
                            ErrorInfo& err) {
  if (!HasObjectType(manager, "ServantLocator")) {
    err.SetIOPErrorFromStatus(IOPStatus::kNotServantLocator);
    return;
  }
  auto* locator = static_cast<PortableServer::ServantLocator*>(manager);
  const PortableServer::ObjectId id = ViewOf(oid);
  const char* operation = request->GetOperation();
  PortableServer::ServantLocator::Cookie cookie = nullptr;
  PortableServer::ServantBase* servant = nullptr;
  if (!CallManager(request, err, [&] { servant = locator->preinvoke(id, this, operation, cookie); })) {
    return;
  }
  if (servant == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kServantNotActive);
    return;
  }
  // A POA Current record that refuses the request's values, or cannot be
  // set back, ends the call before postinvoke.
  if (!RunManagedUpcall(servant, request, oid, err)) return;
  const bool upcall_failed = err.IsSet();
  // The upcall's own exception reaches the client, not postinvoke's.
  ErrorInfo post_err;
  (void)CallMapped(post_err, [&] { locator->postinvoke(id, this, operation, cookie, servant); });
  if (post_err.IsSet() && !upcall_failed) err.MoveFrom(post_err);
}

// ---- deactivation held up by upcalls ----

void POAImpl::EndUpcallOn(ActiveObject* entry) {
  if (entry->EndUpcall()) FinishRetiredObject(entry);
}

void POAImpl::FinishRetiredObject(ActiveObject* entry) {
  // The deactivation's own end, as it would have run had no upcall held it
  // up (EndEntry wants m_activation_lock with an activator).
  CriticalSectionGuard guard(m_activation_lock);
  PortableServer::ServantActivator* activator = nullptr;
  CORBA::Object* manager = m_impl_descriptor->m_servant_manager.load(std::memory_order_acquire);
  if (m_servant_retention_policy == PortableServer::RETAIN &&
      m_request_processing_policy == PortableServer::USE_SERVANT_MANAGER && manager != nullptr &&
      HasObjectType(manager, "ServantActivator")) {
    activator = static_cast<PortableServer::ServantActivator*>(manager);
  }
  // The entry is out of the map already: any binding left is another one.
  const bool remaining = activator != nullptr && m_adapter->IsServantActive(entry->GetServant());
  ErrorInfo ignored;
  if (!CallMapped(ignored, [&] { EndEntry(*entry, activator, entry->IsCleanupRetirement(), remaining); })) {
    // Nobody is left to receive it: the deactivation returned long ago.
    if (IsTraceOn()) IOPTrace::Line(0, "etherealize raised ", ignored.GetStatus());
  }
}
