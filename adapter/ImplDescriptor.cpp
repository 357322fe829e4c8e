/*
 * Keeps a POA's policy flags, ids, servant manager and default servant together, reporting
 * construction failures through the ErrorInfo argument. The two pointers are owned differently:
 * the servant manager's reference is taken on set and released on replacement or destruction,
 * while the default servant is only swapped and handed out, its counting left to the callers. One
 * lock keeps that swap apart from sharing and tracing.
 */
#include "adapter/ImplDescriptor.h"

#include <atomic>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/corba/CORBAObject.h"
#include "orbcore/corba/KAJServantBase.h"

namespace {
// The class id of "ImplDescriptor"; every writer stores the same value.
std::atomic<int> s_class_name_id{static_cast<int>(0xFFFFFFFF)};
}  // namespace

ImplDescriptor::ImplDescriptor(const char* impl_id, bool unique_id, bool implicit_activation,
                               bool use_default_servant, unsigned long persistent,
                               bool bidirectional, ErrorInfo& err)
    : m_persistent(static_cast<std::uint32_t>(persistent)),
      m_unique_id(unique_id ? 1 : 0),
      m_implicit_activation(implicit_activation ? 1 : 0),
      m_use_default_servant(use_default_servant ? 1 : 0),
      m_bidirectional(bidirectional ? 1 : 0) {
  // The initialisers have already stored the flags; only the id stays unset, and TraceState prints
  // a null id as empty text.
  if (impl_id == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  if (!m_impl_id.Dup(impl_id)) err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
}

ImplDescriptor::~ImplDescriptor() { CORBA::release(m_servant_manager.load(std::memory_order_acquire)); }

void ImplDescriptor::SetServantManager(CORBA::Object* manager) {
  // The new reference is taken before the old one is dropped, so setting the manager already held
  // keeps it alive: a count of 1 goes to 2, then back to 1.
  CORBA::Object* previous =
      m_servant_manager.exchange(CORBA::Object::_duplicate(manager), std::memory_order_acq_rel);
  CORBA::release(previous);
}

KAJ::ServantBase* ImplDescriptor::SetDefaultServant(KAJ::ServantBase* servant) {
  CriticalSectionGuard guard(m_default_servant_lock);
  return m_default_servant.exchange(servant, std::memory_order_acq_rel);
}

KAJ::ServantBase* ImplDescriptor::ShareDefaultServant(void (*add_ref)(KAJ::ServantBase*)) {
  CriticalSectionGuard guard(m_default_servant_lock);
  KAJ::ServantBase* servant = m_default_servant.load(std::memory_order_acquire);
  if (servant != nullptr) add_ref(servant);
  return servant;
}

int ImplDescriptor::GetIOPClassNameId() {
  int id = s_class_name_id.load(std::memory_order_relaxed);
  // All bits set, -1 as an int, means not looked up yet. Threads racing here may each call
  // GetClassId; relaxed order is enough because no other data is published through the id.
  if (id == static_cast<int>(0xFFFFFFFF)) {
    id = IOPTrace::GetClassId(GetIOPInstrument(0), GetIOPClassName());
    s_class_name_id.store(id, std::memory_order_relaxed);
  }
  return id;
}

void ImplDescriptor::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, GetIOPClassName());
  {
    // Under the lock the servant's writers take: a servant replaced by
    // another thread is not freed while its number is read.
    CriticalSectionGuard guard(m_default_servant_lock);
    if (KAJ::ServantBase* servant = m_default_servant.load(std::memory_order_acquire)) {
      IOPTrace::Line(indent + 1, "Servant id = ", servant->KAJ__id());
    }
  }
  const char* impl_id = m_impl_id.Get();
  const char* intf_id = m_intf_id.Get();
  IOPTrace::Line(indent + 1, "impl id = ", impl_id != nullptr ? impl_id : "");
  IOPTrace::Line(indent + 1, "intf id = ", intf_id != nullptr ? intf_id : "");
  // Widened so the 8-bit flags print as numbers, not characters.
  IOPTrace::Line(indent + 1, "misc = ", m_persistent, ' ', unsigned{m_unique_id}, ' ',
                 unsigned{m_implicit_activation}, ' ', m_state_control, ' ',
                 unsigned{m_bidirectional}, ' ');
  IOPRoot::TraceState(indent + 1);
}
