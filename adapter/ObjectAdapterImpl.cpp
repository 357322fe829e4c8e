// ObjectAdapterImpl: construction, destruction, state, children,
// implementation descriptors and the trace.
#include "adapter/ObjectAdapterImpl.h"

#include <cstring>
#include <memory>
#include <new>

#include "adapter/ActiveObjectMap.h"
#include "adapter/AdapterHost.h"
#include "adapter/ImplDescriptor.h"
#include "adapter/RequestProcessor.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/corba/CORBAString.h"
#include "orbcore/orb/EndpointRegistry.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/request/OAManager.h"
#include "orbcore/request/ServerRequestImpl.h"

namespace {
// The class id of "ObjectAdapterImpl"; every writer stores the same value.
std::atomic<int> s_class_name_id{static_cast<int>(0xFFFFFFFF)};
// Adapter serials (IsWithin); 0 names no adapter.
std::atomic<std::uint64_t> s_next_serial{0};

const char* TextOrEmpty(const char* s) { return s != nullptr ? s : ""; }
}  // namespace

std::atomic<std::uint32_t> ObjectAdapterImpl::s_max_queued_requests{0};

namespace {
constexpr std::size_t kSpareRequestNodes = 8;
}  // namespace

ObjectAdapterImpl::ObjectAdapterImpl(const char* name, ObjectAdapter* parent, OAManager* manager,
                                     RequestProcessor* processor, ImplDescriptor* descriptor,
                                     ErrorInfo& err)
    : m_name(name), m_impls(err, 1), m_requests(err, 1), m_parent(parent), m_children(err, 1),
      m_is_root(parent == nullptr),
      m_serial(s_next_serial.fetch_add(1, std::memory_order_relaxed) + 1) {
  // A queue of requests: its nodes are reused rather than allocated per request.
  m_requests.KeepSpareNodes(kSpareRequestNodes);
  if (err.IsSet()) return;
  if (name == nullptr || manager == nullptr || processor == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  if (m_name.IsNull()) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  if (!AttachManagerAndMap(manager, processor, err)) return;
  if (!RegisterWithEndpointRegistry(descriptor, err)) return;
  if (parent != nullptr && !BuildOAId(parent, err)) return;
  if (parent != nullptr && !BuildLineage(parent, err)) return;
  if (descriptor != nullptr && !AddInitialDescriptor(descriptor, err)) return;
  if (parent != nullptr) JoinParent(parent, err);
}

bool ObjectAdapterImpl::AttachManagerAndMap(OAManager* manager, RequestProcessor* processor,
                                            ErrorInfo& err) {
  m_oa_manager = IOPRef<OAManager>::Share(manager);
  m_manager_impl = dynamic_cast<AdapterHost*>(manager);
  // Listed from the start: a half-built adapter leaves the list at its end
  // like any other.
  if (m_manager_impl != nullptr) m_manager_impl->Enlist(this);
  m_req_processor = IOPRef<RequestProcessor>::Share(processor);
  ActiveObjectMap* map = new (std::nothrow) ActiveObjectMap(false, 0, err);
  m_aom.reset(map);
  return !IOPRoot::CreateFailed(map, err, false);
}

bool ObjectAdapterImpl::RegisterWithEndpointRegistry(ImplDescriptor* descriptor, ErrorInfo& err) {
  m_orb = IOPRef<ORBImpl>::Share(m_oa_manager->GetORB());
  EndpointRegistry* registry = m_orb ? m_orb->GetEndpointRegistry() : nullptr;
  if (registry == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return false;
  }
  const unsigned char bidirectional = descriptor != nullptr ? descriptor->m_bidirectional : 0;
  registry->RegisterEndpoint(m_orb->GetKAJCurrentImpl(), &m_endpoint, bidirectional, err);
  return !err.IsSet();
}

void ObjectAdapterImpl::ReleaseEndpoint() {
  // The ORB of the registration, held to the end of this adapter.
  if (m_endpoint == 0 || !m_orb) return;
  if (EndpointRegistry* registry = m_orb->GetEndpointRegistry()) registry->ReleaseEndpoint(m_endpoint);
  m_endpoint = 0;
}

bool ObjectAdapterImpl::AddInitialDescriptor(ImplDescriptor* descriptor, ErrorInfo& err) {
  descriptor->AddReference();
  if (!m_impls.InsertTail(descriptor)) {
    descriptor->Release();
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  return true;
}

void ObjectAdapterImpl::JoinParent(ObjectAdapter* parent, ErrorInfo& err) {
  parent->AddChild(this, err);
  m_in_parent = !err.IsSet();
}

bool ObjectAdapterImpl::BuildOAId(ObjectAdapter* parent, ErrorInfo& err) {
  // The ancestors' names are copied first: a concurrent rename cannot
  // happen (names are constant), but the copies keep the id independent of
  // the ancestors' lifetimes.
  // Ancestors cannot leave the tree while the manager lock is held.
  CriticalSectionGuard manager(AdapterHost::s_manager_lock);
  std::size_t count = 0;
  for (ObjectAdapter* a = parent; a != nullptr; a = a->GetParent()) ++count;
  std::unique_ptr<CORBA::String_var[]> names(new (std::nothrow) CORBA::String_var[count]);
  if (!names) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  std::size_t size = 0;
  std::size_t i = 0;
  for (ObjectAdapter* a = parent; a != nullptr && i < count; a = a->GetParent(), ++i) {
    names[i] = CORBA::string_dup(TextOrEmpty(a->GetName()));
    if (names[i].in() == nullptr) {
      err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
      return false;
    }
    size += std::strlen(names[i].in()) + 2;
  }
  size += m_name.Length() + 3;
  char* id = CORBA::string_alloc(static_cast<CORBA::ULong>(size));
  if (id == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  id[0] = '\0';
  for (std::size_t k = i; k > 0; --k) {
    std::strcat(id, "\\");
    std::strcat(id, names[k - 1].in());
  }
  std::strcat(id, "\\");
  std::strcat(id, m_name.Get());
  m_oa_id = id;
  return true;
}

bool ObjectAdapterImpl::BuildLineage(ObjectAdapter* parent, ErrorInfo& err) {
  // The parent is alive (its creator holds it) and its lineage constant.
  auto* impl = dynamic_cast<ObjectAdapterImpl*>(parent);
  if (impl == nullptr) return true;  // another kind of adapter: nothing to inherit
  const std::uint32_t length = impl->m_lineage_length + 1;
  m_lineage.reset(new (std::nothrow) std::uint64_t[length]);
  if (!m_lineage) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  for (std::uint32_t i = 0; i + 1 < length; ++i) m_lineage[i] = impl->m_lineage[i];
  m_lineage[length - 1] = impl->m_serial;
  m_lineage_length = length;
  return true;
}

bool ObjectAdapterImpl::IsWithin(std::uint64_t serial) const noexcept {
  if (serial == m_serial) return true;
  for (std::uint32_t i = 0; i < m_lineage_length; ++i) {
    if (m_lineage[i] == serial) return true;
  }
  return false;
}

ObjectAdapterImpl::~ObjectAdapterImpl() {
  // Requests queued without holding this adapter (a request that the ORB
  // core routed holds it until answered) are still owed an answer.
  if (GetQueuedCount() > 0) {
    ErrorInfo ignored;
    AnswerQueued(IOPStatus::kRequestDiscarded, ignored);
  }
  if (m_destroy_pending.exchange(0, std::memory_order_acq_rel) == 1) UpdateDestroyUnit();
  // What is left of the busy state comes from children still linked (they
  // leave in DetachChildren): the manager, which may go before that, counts
  // this one no longer (nor does the parent once LeaveParent has run).
  LeaveReadyCounting();
  // First of all, no lookup may reach this adapter any more: neither the
  // manager's (list, well-known table) nor the parent's. After that no other
  // thread can see the adapter, so the rest needs no lock.
  LeaveManager();
  LeaveParent();
  // Released in this order (the members' own destruction would reverse it).
  m_aom.reset();
  m_req_processor.reset();
  // A descriptor's end releases its servant manager (user code).
  while (ImplDescriptor* d = m_impls.RemoveHead()) d->Release();
  // Queued requests belong to the ORB core, which answers them.
  m_requests.RemoveAll();
  ReleaseEndpoint();
  m_oa_manager.reset();
  DetachChildren();
  if (m_oa_id != nullptr) CORBA::string_free(m_oa_id);
}

void ObjectAdapterImpl::LeaveManager() {
  if (auto* manager = dynamic_cast<AdapterHost*>(m_oa_manager.get())) manager->ForgetOA(this);
}

void ObjectAdapterImpl::EnlistAt(ObjectAdapterImpl*& head) noexcept {
  m_listed_prev = nullptr;
  m_listed_next = head;
  if (head != nullptr) head->m_listed_prev = this;
  head = this;
  m_listed = true;
}

void ObjectAdapterImpl::UnlistFrom(ObjectAdapterImpl*& head) noexcept {
  if (!m_listed) return;
  if (m_listed_prev != nullptr) {
    m_listed_prev->m_listed_next = m_listed_next;
  } else {
    head = m_listed_next;
  }
  if (m_listed_next != nullptr) m_listed_next->m_listed_prev = m_listed_prev;
  m_listed_prev = m_listed_next = nullptr;
  m_listed = false;
}

void ObjectAdapterImpl::LeaveParent() {
  // Both sides of the parent link change under the manager lock (here and
  // in DetachChildren), so the parent read here cannot be freed before this
  // child is out of its list.
  CriticalSectionGuard guard(AdapterHost::s_manager_lock);
  ObjectAdapter* parent = m_parent.load(std::memory_order_acquire);
  if (parent == nullptr || !m_in_parent) return;
  if (auto* impl = dynamic_cast<ObjectAdapterImpl*>(parent)) {
    impl->RemoveChildAdapter(this);
  } else {
    ErrorInfo ignored;
    parent->RemoveChild(m_name.Get(), ignored);
  }
}

void ObjectAdapterImpl::DetachChildren() {
  CriticalSectionGuard manager(AdapterHost::s_manager_lock);
  CriticalSectionGuard guard(m_lock);
  // Children outliving their parent keep no pointer to it.
  while (ObjectAdapterImpl* child = m_children.RemoveHead()) child->ClearParent();
  m_child_index.Clear();
  RetireChildRoutes();
}

void ObjectAdapterImpl::ClearParent() {
  DropParentLink();
  m_parent.store(nullptr, std::memory_order_release);
}

void ObjectAdapterImpl::DropParentLink() {
  // Under our ready lock the parent is still there: it takes this lock
  // (ClearParent, from its DetachChildren) before it can go.
  CriticalSectionGuard guard(m_ready_lock);
  ObjectAdapterImpl* parent = m_parent_impl;
  if (parent == nullptr) return;
  m_parent_impl = nullptr;
  if (!m_counted_in_parent) return;
  m_counted_in_parent = false;
  CriticalSectionGuard parent_guard(parent->m_ready_lock);
  parent->NoteChildBusy(this, false);
}

int ObjectAdapterImpl::GetIOPClassNameId() {
  int id = s_class_name_id.load(std::memory_order_relaxed);
  if (id == static_cast<int>(0xFFFFFFFF)) {
    id = IOPTrace::GetClassId(GetIOPInstrument(0), GetIOPClassName());
    s_class_name_id.store(id, std::memory_order_relaxed);
  }
  return id;
}

// ---- state ----

void ObjectAdapterImpl::SetState(unsigned long state) {
  m_state.store(static_cast<std::uint32_t>(state), std::memory_order_release);
  // Requests left queued in an adapter that stops serving are answered by
  // the request loop (it sees them as pending): wake it.
  if ((state == kInactive || state == kDiscarding) && GetQueuedCount() > 0 && m_orb) {
    m_orb->NotifyWork();
  }
}

void ObjectAdapterImpl::SetDestroyPending(bool pending) {
  const std::uint8_t value = pending ? 1 : 0;
  if (m_destroy_pending.exchange(value, std::memory_order_acq_rel) == value) return;
  // A put-off destruction makes the adapter busy (and so its ancestors):
  // the loop comes to carry it out.
  UpdateDestroyUnit();
  if (pending && m_orb) m_orb->NotifyWork();
}

void ObjectAdapterImpl::Activate(ErrorInfo&) { SetState(kActive); }

void ObjectAdapterImpl::Deactivate(ErrorInfo& err) {
  CriticalSectionGuard guard(m_lock);
  if (m_state.exchange(kInactive, std::memory_order_acq_rel) == kInactive) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterInactive);
    return;
  }
  if (GetQueuedCount() > 0 && m_orb) m_orb->NotifyWork();
}

void ObjectAdapterImpl::EnsureActive() {
  if (GetState() != kActive) SetState(kActive);
}

// ---- children ----

ObjectAdapterImpl* ObjectAdapterImpl::FindChildLocked(const char* name) {
  if (name == nullptr) return nullptr;
  return m_child_index.FindLive(name);
}

bool ObjectAdapterImpl::LinkChild(ObjectAdapterImpl* child) {
  if (!m_children.InsertTail(child)) return false;
  if (!m_child_index.Add(child)) {
    (void)m_children.Remove(child);
    return false;
  }
  RetireChildRoutes();
  return true;
}

bool ObjectAdapterImpl::UnlinkChild(ObjectAdapterImpl* child) {
  if (!m_children.Remove(child)) return false;
  m_child_index.Remove(child);
  RetireChildRoutes();
  return true;
}

void ObjectAdapterImpl::PublishChildRoutes() { m_child_routes.PublishIfNone(m_children, nullptr); }

void ObjectAdapterImpl::RetireChildRoutes() { m_child_routes.Retire(); }

ObjectAdapter* ObjectAdapterImpl::FindChild(const char* name, ErrorInfo& err) {
  if (name == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  ObjectAdapterImpl* child = nullptr;
  if (!m_child_routes.Find(name, ZEVObjKey::kKeyTypeNone, child)) {
    CriticalSectionGuard guard(m_lock);
    PublishChildRoutes();
    child = FindChildLocked(name);
    // Only a successful TryAddReference makes the child the caller's.
    if (child != nullptr && !child->TryAddReference()) child = nullptr;
  }
  if (child == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterNotFound);
    return nullptr;
  }
  return child;
}

void ObjectAdapterImpl::AddChild(ObjectAdapter* child, ErrorInfo& err) {
  auto* impl = dynamic_cast<ObjectAdapterImpl*>(child);
  // Only this adapter's own child: another adapter in the list would leave a
  // pointer behind when it dies, since it would not unlink itself here.
  if (impl == nullptr || impl == this || impl->GetParent() != this) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  CriticalSectionGuard guard(m_lock);
  if (FindChildLocked(impl->GetName()) != nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterNameInUse);
  } else if (!ReserveReadyRoom(m_children.Count() + 1) || !LinkChild(impl)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  } else {
    // Its place in the order of service, then the link that tells us when
    // it has work.
    impl->m_child_seq.store(++m_next_child_seq, std::memory_order_release);
    CriticalSectionGuard child_ready(impl->m_ready_lock);
    impl->m_parent_impl = this;
    if (impl->m_work.load(std::memory_order_relaxed) > 0) {
      impl->m_counted_in_parent = true;
      CriticalSectionGuard ready(m_ready_lock);
      NoteChildBusy(impl, true);
    }
  }
}

void ObjectAdapterImpl::RemoveChild(const char* name, ErrorInfo& err) {
  CriticalSectionGuard manager(AdapterHost::s_manager_lock);
  CriticalSectionGuard guard(m_lock);
  ObjectAdapterImpl* child = FindChildLocked(name);
  if (child == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterNotFound);
  } else if (!UnlinkChild(child)) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
  } else {
    // A child let go keeps no pointer to this adapter, which may die first.
    child->ClearParent();
  }
}

void ObjectAdapterImpl::RemoveChildAdapter(ObjectAdapterImpl* child) {
  CriticalSectionGuard guard(m_lock);
  (void)UnlinkChild(child);  // absent: the parent already let it go
  child->DropParentLink();
}

bool ObjectAdapterImpl::CollectSubtree(std::vector<IOPRef<ObjectAdapterImpl>>& out) {
  // Breadth first, one adapter's lock at a time: parents come before their
  // children, and no two adapter locks are held together.
  try {
    out.push_back(IOPRef<ObjectAdapterImpl>::Share(this));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    ObjectAdapterImpl* adapter = out[i].get();
    CriticalSectionGuard guard(adapter->m_lock);
    try {
      out.reserve(out.size() + adapter->m_children.Count());
    } catch (const std::bad_alloc&) {
      return false;
    }
    TDListPtrIterator<ObjectAdapterImpl> it(adapter->m_children);
    // A dying child (count zero) runs no dispatch: nothing to wait for.
    while (ObjectAdapterImpl* child = it.Next()) {
      if (child->TryAddReference()) out.emplace_back(child);  // reserved: no allocation
    }
  }
  return true;
}

std::size_t ObjectAdapterImpl::GetChildCountForTest() {
  CriticalSectionGuard guard(m_lock);
  return m_children.Count();
}

// ---- implementation descriptors ----

void ObjectAdapterImpl::AddImplDescriptor(ImplDescriptor* descriptor, ErrorInfo& err) {
  if (descriptor == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  IOPRef<ImplDescriptor> held = IOPRef<ImplDescriptor>::Share(descriptor);
  CriticalSectionGuard guard(m_lock);
  if (!m_impls.InsertTail(descriptor)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    guard.Release();
    return;  // `held` drops the reference
  }
  (void)held.release();  // the list's now
}

void ObjectAdapterImpl::RemoveImplDescriptor(ImplDescriptor* descriptor, ErrorInfo& err) {
  if (descriptor == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  bool removed;
  {
    CriticalSectionGuard guard(m_lock);
    removed = m_impls.Remove(descriptor);
  }
  if (removed) {
    descriptor->Release();
  } else {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterNotFound);
  }
}

std::size_t ObjectAdapterImpl::GetImplDescriptorCountForTest() {
  CriticalSectionGuard guard(m_lock);
  return m_impls.Count();
}

// ---- trace ----

void ObjectAdapterImpl::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  IOPTrace::Line(indent, "ObjectAdapterImpl:");
  IOPTrace::Line(indent + 1, "name = ", TraceText(m_name.Get()));
  IOPTrace::Line(indent + 1, "state = ", GetState());
  if (m_aom) m_aom->TraceState(indent + 1);
  TraceLists(indent);
}

void ObjectAdapterImpl::TraceLists(unsigned long indent) {
  // The lists are walked under m_lock (other threads change them); the
  // trace lock is only taken line by line, so no lock is taken under it.
  {
    CriticalSectionGuard guard(m_lock);
    IOPTrace::Line(indent + 1, "Implementations:");
    TDListPtrIterator<ImplDescriptor> impls(m_impls);
    while (ImplDescriptor* d = impls.Next()) d->TraceState(indent + 2);
    IOPTrace::Line(indent + 1, "Requests:");
    TDListPtrIterator<ServerRequestImpl> requests(m_requests);
    while (ServerRequestImpl* r = requests.Next()) r->IOPRoot::TraceState(indent + 2);
  }
  IOPTrace::Line(indent + 1, "Req Processor:");
  if (m_req_processor) m_req_processor->TraceState(indent + 1);
  IOPRoot::TraceState(indent + 1);
  CriticalSectionGuard guard(m_lock);
  IOPTrace::Line(indent + 1, "Child OAs:");
  TDListPtrIterator<ObjectAdapterImpl> children(m_children);
  while (ObjectAdapterImpl* child = children.Next()) child->TraceState(indent + 2);
}
