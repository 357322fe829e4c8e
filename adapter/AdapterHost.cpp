// AdapterHost: the well-known names, the ready list's bookkeeping as the
// adapters' queues change, and the count of dispatches under way.
#include "adapter/AdapterHost.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "adapter/ObjectAdapterImpl.h"

namespace {
// Indexed by key type - 1; kKeyTypeUserDefined names no adapter.
constexpr const char* kWellKnownNames[AdapterHost::kWellKnownCount] = {
    "_sysPOA", "_IFR", "_FF_POA", "_POA", "NTS_POA", nullptr, "_NS_POA"};
static_assert(ZEVObjKey::kKeyTypeSysPOA == 1 && ZEVObjKey::kKeyTypeIFR == 2 &&
              ZEVObjKey::kKeyTypeFFPOA == 3 && ZEVObjKey::kKeyTypePOA == 4 &&
              ZEVObjKey::kKeyTypeNTSPOA == 5 && ZEVObjKey::kKeyTypeUserDefined == 6 &&
              ZEVObjKey::kKeyTypeNSPOA == 7, "the table follows the key types");
}  // namespace

CriticalSection AdapterHost::s_manager_lock;

// ---- names ----

const char* AdapterHost::WellKnownName(unsigned char type) noexcept {
  if (type < ZEVObjKey::kKeyTypeSysPOA || type > kWellKnownCount) return nullptr;
  return kWellKnownNames[type - 1];
}

unsigned char AdapterHost::WellKnownType(const char* name) noexcept {
  if (name == nullptr) return ZEVObjKey::kKeyTypeNone;
  for (unsigned t = ZEVObjKey::kKeyTypeSysPOA; t <= kWellKnownCount; ++t) {
    const char* known = kWellKnownNames[t - 1];
    if (known != nullptr && std::strcmp(known, name) == 0) return static_cast<unsigned char>(t);
  }
  return ZEVObjKey::kKeyTypeNone;
}

// ---- the ready list ----

void AdapterHost::NoteRootBusy(ObjectAdapterImpl* root, bool busy) {
  // Under the root's ready lock, as it becomes busy or idle.
  if (!busy) {
    // The entry stays: the next request of a busy root finds it listed.
    m_ready_count.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  m_ready_count.fetch_add(1, std::memory_order_seq_cst);
  // The root's busy count was raised before this look; PruneReady clears
  // the mark before it looks at that count: one of the two sees the other.
  if (root->IsReadyListed()) return;
  CriticalSectionGuard guard(m_ready_lock);
  if (root->IsReadyListed()) return;
  const std::uint64_t seq = root->GetRootSequence();
  auto at = std::lower_bound(m_ready.begin(), m_ready.end(), root,
                             [&](const ReadyEntry& e, ObjectAdapterImpl* r) {
                               return Before(e.seq, e.adapter, seq, r);
                             });
  try {
    m_ready.insert(at, ReadyEntry{seq, root});
    root->SetReadyListed(true);
  } catch (const std::bad_alloc&) {
    // Without the entry the root would be skipped: walk everything from now on.
    m_ready_overflow.store(true, std::memory_order_release);
  }
}

void AdapterHost::RemoveReady(ObjectAdapterImpl* adapter) {
  CriticalSectionGuard guard(m_ready_lock);
  auto at = std::find_if(m_ready.begin(), m_ready.end(),
                         [&](const ReadyEntry& e) { return e.adapter == adapter; });
  if (at == m_ready.end()) return;
  m_ready.erase(at);
  adapter->SetReadyListed(false);
}

// ---- dispatch bookkeeping ----

// A dispatch enters and leaves on one thread (AdapterDispatchScope), so
// both find the same slot.
bool AdapterHost::EnterDispatch(const ObjectAdapterImpl* adapter) noexcept {
  m_dispatching[GetCurrentThreadId() % kDispatchSlots].count.fetch_add(1, std::memory_order_seq_cst);
  // Paired with DestroyRoots, which raises the flag and then reads the
  // counts, and with RunAsPass, which lists the dying adapter and then
  // reads the adapters' own counts (raised before this call): one of the
  // two sees the other.
  if (m_pass_active.load(std::memory_order_seq_cst)) return false;
  const std::uint32_t dying = m_dying_count.load(std::memory_order_seq_cst);
  for (std::uint32_t i = 0; i < dying && i < kMaxDying; ++i) {
    if (adapter->IsWithin(m_dying[i].load(std::memory_order_seq_cst))) return false;
  }
  return true;
}

void AdapterHost::LeaveDispatch() noexcept {
  m_dispatching[GetCurrentThreadId() % kDispatchSlots].count.fetch_sub(1, std::memory_order_seq_cst);
  NotifyDispatchWaiters();
}

void AdapterHost::NotifyDispatchWaiters() {
  if (m_dispatch_waiters.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard<std::mutex> guard(m_dispatch_mutex);
  m_dispatch_done.notify_all();
}

std::uint32_t AdapterHost::CountDispatching() const noexcept {
  std::uint32_t n = 0;
  for (const DispatchSlot& slot : m_dispatching) n += slot.count.load(std::memory_order_seq_cst);
  return n;
}
