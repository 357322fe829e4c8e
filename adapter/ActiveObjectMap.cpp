/*
 * Maps object ids to servants for an adapter, keeping entries either in an insertion-ordered index
 * or in two bucket arrays, as fixed at construction. Registration claims an entry through its
 * flags, then stores it under m_lock and keeps the caller's reference; unregistration passes that
 * reference back. Lookups take the same lock and share two helpers that pick the layout. What they
 * hand out differs: some results carry a new reference on the entry or servant, others are bare
 * pointers that rely on the caller to keep the object alive.
 */
#include "adapter/ActiveObjectMap.h"

#include <new>

#include "adapter/ActiveObject.h"
#include "adapter/ActiveObjectIterator.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/corba/KAJServantBase.h"
#include "orbcore/ref/OID.h"

// The range check below tests the untruncated size: where unsigned long has 64 bits, 4294967296
// would already be 0 in m_table_size. The list layout accepts any size and uses it only in traces.
ActiveObjectMap::ActiveObjectMap(bool hashed, unsigned long size, ErrorInfo& err)
    : m_hashed(hashed), m_table_size(static_cast<std::uint32_t>(size)) {
  if (!m_hashed) return;  // the index allocates as entries arrive
  if (size == 0 || size > UINT32_MAX) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // The trailing parentheses zero the array; a null slot means that no bucket exists there yet,
  // and walkers test for it.
  m_oid_buckets = new (std::nothrow) TDListPtr<ActiveObject>*[size]();
  m_servant_buckets = new (std::nothrow) TDListPtr<ActiveObject>*[size]();
  // Both arrays exist or neither does, so later code can take null arrays as the sign of a failed
  // construction.
  if (m_oid_buckets == nullptr || m_servant_buckets == nullptr) {
    delete[] m_oid_buckets;
    delete[] m_servant_buckets;
    m_oid_buckets = nullptr;
    m_servant_buckets = nullptr;
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  }
}

ActiveObjectMap::~ActiveObjectMap() {
  if (m_hashed) DestroyHashed();
  // m_index releases the list layout's entries.
}

void ActiveObjectMap::RegisterActiveObject(ActiveObject* entry, ErrorInfo& err) {
  if (entry == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // The caller's reference is ours from here on, also when we refuse.
  IOPRef<ActiveObject> held(entry);
  // The links inside an entry serve one map: refuse an entry already held.
  std::uint8_t free_entry = 0;
  // The claim succeeds only from flags of exactly 0. An entry in another map, or one still linked
  // as dead for an iterator, is therefore refused, and its flags stay as they were.
  if (entry->GetOID() == nullptr || entry->GetServant() == nullptr ||
      !entry->m_flags.compare_exchange_strong(free_entry, ActiveObject::kInMap,
                                              std::memory_order_acq_rel)) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // Tracing comes before insertion, while `held` still guarantees a reference; once the entry is
  // in the map, another thread could unregister and release it.
  if (IsTraceOn()) {
    TraceBlock block;
    IOPTrace::Line(0, "Register act obj ");
    entry->TraceState(0);
  }
  CriticalSectionGuard guard(m_lock);
  if (m_hashed) {
    RegisterHashed(entry, err);
  } else if (!m_index.Insert(entry)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  }
  // err doubles as the result of both layouts, so it must arrive clear: an error set earlier would
  // be taken for a failed insertion.
  if (err.IsSet()) {
    // Gives up the claim, so that another holder of the entry can register it again.
    entry->m_flags.store(0, std::memory_order_release);
    return;  // nothing holds the entry: `held` drops it
  }
  (void)held.release();
}

ActiveObject* ActiveObjectMap::UnregisterActiveObject(OID* oid, ErrorInfo& err) {
  if (oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  ActiveObject* entry;
  {
    // Find and removal under one hold: between two holds another thread
    // could unregister and free the entry found.
    CriticalSectionGuard guard(m_lock);
    entry = FirstOfOID(oid, err);
    // Tested before the null check, so that an error from the lookup itself is not replaced by
    // kObjectNotActive.
    if (err.IsSet()) return nullptr;
    if (entry == nullptr) {
      err.SetIOPErrorFromStatus(IOPStatus::kObjectNotActive);
      return nullptr;
    }
    const bool removed = m_hashed ? RemoveHashed(entry, err) : m_index.Remove(entry);
    if (!removed) {
      err.SetIOPErrorFromStatus(IOPStatus::kInternal);
      return nullptr;
    }
    // Only the hashed layout is cleared here. The index's Remove sets the flags itself and may
    // have left kDead on the entry; a store of 0 would make it visible to iterators again.
    if (m_hashed) entry->m_flags.store(0, std::memory_order_release);
  }
  // The entry is the caller's now, so it can be traced without m_lock.
  if (IsTraceOn()) {
    TraceBlock block;
    IOPTrace::Line(0, "Unregister act obj ");
    entry->TraceState(0);
  }
  return entry;
}

// The reference is added under m_lock: once it is dropped, another thread
// may unregister the entry and release the map's reference.
IOPRef<ActiveObject> ActiveObjectMap::FindByOID(OID* oid, ErrorInfo& err) {
  if (oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return {};
  }
  CriticalSectionGuard guard(m_lock);
  return IOPRef<ActiveObject>::Share(FirstOfOID(oid, err));
}

IOPRef<ActiveObject> ActiveObjectMap::FindByServant(KAJ::ServantBase* servant, bool unique,
                                                    ErrorInfo& err) {
  if (servant == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return {};
  }
  CriticalSectionGuard guard(m_lock);
  return IOPRef<ActiveObject>::Share(FirstOfServant(servant, unique, err));
}

// Adds no servant reference: once m_lock is dropped, another thread may deactivate the object.
// AcquireServantForOID covers callers that need the servant to stay.
KAJ::ServantBase* ActiveObjectMap::FindServantForOID(OID* oid, ErrorInfo& err) {
  if (oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  CriticalSectionGuard guard(m_lock);
  const ActiveObject* entry = FirstOfOID(oid, err);
  return entry != nullptr ? entry->GetServant() : nullptr;
}

// Three outcomes: an empty result means no entry was returned; an entry with *started false is
// retired or already at 4095 upcalls; with *started true the caller owes one EndUpcall.
IOPRef<ActiveObject> ActiveObjectMap::BeginUpcall(OID* oid, bool* started, ErrorInfo& err) {
  *started = false;
  if (oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return {};
  }
  CriticalSectionGuard guard(m_lock);
  IOPRef<ActiveObject> entry = IOPRef<ActiveObject>::Share(FirstOfOID(oid, err));
  if (entry) *started = entry->BeginUpcall();
  return entry;
}

KAJ::ServantBase* ActiveObjectMap::AcquireServantForOID(OID* oid, ServantRefAdder add_ref,
                                                       ErrorInfo& err) {
  if (oid == nullptr || add_ref == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  CriticalSectionGuard guard(m_lock);
  const ActiveObject* entry = FirstOfOID(oid, err);
  if (entry == nullptr) return nullptr;
  // Runs inside the lock, so no unregistration can slip in between finding the servant and
  // referencing it.
  add_ref(entry->GetServant());
  return entry->GetServant();
}

KAJ::ServantBase* ActiveObjectMap::AcquireServantForId(const std::uint8_t* bytes,
                                                      std::uint32_t length, ServantRefAdder add_ref,
                                                      ErrorInfo& err) {
  if ((bytes == nullptr && length != 0) || add_ref == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  // Hashed before the lock is taken, which keeps the time under m_lock short.
  const std::uint32_t numeric_id = OID::Hash(bytes, length);
  if (m_hashed) {
    // The hashed layout buckets by OID: look up through one.
    IOPRef<OID> oid(new (std::nothrow) OID(bytes, length, 0));
    if (!oid) {
      err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
      return nullptr;
    }
    // Takes m_lock itself; the temporary OID serves only as the search key and is dropped on
    // return.
    return AcquireServantForOID(oid.get(), add_ref, err);
  }
  CriticalSectionGuard guard(m_lock);
  const ActiveObject* entry = m_index.FindByOctets(bytes, length, numeric_id);
  if (entry == nullptr) return nullptr;
  add_ref(entry->GetServant());
  return entry->GetServant();
}

// The OID belongs to the entry and gets no extra reference, so it is valid only while the entry is
// kept alive.
OID* ActiveObjectMap::FindOIDForServant(KAJ::ServantBase* servant, bool unique, ErrorInfo& err) {
  if (servant == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  CriticalSectionGuard guard(m_lock);
  const ActiveObject* entry = FirstOfServant(servant, unique, err);
  return entry != nullptr ? entry->GetOID() : nullptr;
}

// In the list layout a miss returns null and leaves err untouched, unlike FirstOfServant, which
// reports one. The caller holds m_lock and has ruled out a null oid.
ActiveObject* ActiveObjectMap::FirstOfOID(OID* oid, ErrorInfo& err) {
  return m_hashed ? FindByOIDHashed(oid, err) : m_index.FindByOID(*oid);
}

ActiveObject* ActiveObjectMap::FirstOfServant(KAJ::ServantBase* servant, bool unique, ErrorInfo& err) {
  if (m_hashed) return FindByServantHashed(servant, unique, err);
  ActiveObject* first = m_index.FindByServant(servant);
  if (first == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kServantNotActive);
    return nullptr;
  }
  // A lone entry's ring link points to itself; after a second activation the first entry links to
  // the second, and a unique lookup fails rather than pick one.
  if (unique && m_index.HasSecondEntry(first)) {
    err.SetIOPErrorFromStatus(IOPStatus::kServantActiveTwice);
    return nullptr;
  }
  return first;
}

bool ActiveObjectMap::IsServantMultiplyActive(KAJ::ServantBase* servant) {
  if (servant == nullptr) return false;
  CriticalSectionGuard guard(m_lock);
  if (m_hashed) return CountServantHashed(servant, 2) >= 2;
  ActiveObject* first = m_index.FindByServant(servant);
  return first != nullptr && m_index.HasSecondEntry(first);
}

// The iterator's constructor locks m_lock again in the list layout, which works because the lock
// is recursive. The new iterator holds a reference to this map, so the map outlives it.
ActiveObjectIterator* ActiveObjectMap::CreateIterator(ErrorInfo& err) {
  CriticalSectionGuard guard(m_lock);
  auto* iterator = new (std::nothrow) ActiveObjectIterator(this, err);
  if (IOPRoot::CreateFailed(iterator, err, true)) return nullptr;
  return iterator;
}

// Entries removed but still linked for an iterator are not counted.
std::size_t ActiveObjectMap::Count() {
  CriticalSectionGuard guard(m_lock);
  return m_hashed ? m_hashed_count : m_index.Count();
}

void ActiveObjectMap::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  CriticalSectionGuard guard(m_lock);
  IOPTrace::Line(indent, "ActiveObjectMap");
  IOPTrace::Line(indent + 1, "HashInfo = ", m_hashed ? 1 : 0, " ", m_table_size);
  if (!m_hashed) {
    for (ActiveObject* entry = m_index.First(); entry != nullptr; entry = m_index.After(entry)) {
      entry->TraceState(indent + 1);
    }
  } else if (m_oid_buckets != nullptr && m_servant_buckets != nullptr) {
    TraceBuckets(indent + 1, "Obj Hash Table: ", m_oid_buckets);
    TraceBuckets(indent + 1, "Servant Hash Table: ", m_servant_buckets);
  }
  IOPRoot::TraceState(indent + 1);
}

// Needs m_lock held by the caller, since it walks the buckets without locking.
void ActiveObjectMap::TraceBuckets(unsigned long indent, const char* title,
                                   TDListPtr<ActiveObject>** buckets) {
  IOPTrace::Line(indent, title);
  for (std::uint32_t i = 0; i < m_table_size; ++i) {
    TDListPtr<ActiveObject>* bucket = buckets[i];
    if (bucket == nullptr || bucket->IsEmpty()) continue;
    IOPTrace::Line(indent, "Entry: ", i);
    TDListPtrIterator<ActiveObject> it(*bucket);
    while (ActiveObject* entry = it.Next()) entry->TraceState(indent + 1);
  }
}
