#include "adapter/ActiveObjectIterator.h"

#include <new>

#include "adapter/ActiveObject.h"
#include "adapter/ActiveObjectMap.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"

// Each step takes the map's lock: the walk reads links that registering and
// unregistering threads change. The lock is innermost and recursive, so a
// step may run under any adapter or POA lock and inside an upcall.

ActiveObjectIterator::ActiveObjectIterator(ActiveObjectMap* map, ErrorInfo& err) : m_map(map) {
  if (m_map == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  m_map->AddReference();
  if (!m_map->m_hashed) {
    CriticalSectionGuard guard(m_map->m_lock);
    m_map->m_index.AttachIterator();
    m_registered = true;
  }
}

ActiveObjectIterator::~ActiveObjectIterator() {
  if (m_map == nullptr) return;
  {
    CriticalSectionGuard guard(m_map->m_lock);
    delete m_list_iter;
    // The last iterator to end lets the map drop entries unregistered
    // during the walk.
    if (m_registered) m_map->m_index.DetachIterator();
  }
  m_map->Release();
}

ActiveObject* ActiveObjectIterator::Next() {
  if (m_map == nullptr) return nullptr;
  CriticalSectionGuard guard(m_map->m_lock);
  if (m_map->m_hashed) return NextHashed();
  if (!m_started) {
    m_started = true;
    m_current = m_map->m_index.First();
  } else if (m_current != nullptr) {
    m_current = m_map->m_index.After(m_current);
  }
  return m_current;
}

ActiveObject* ActiveObjectIterator::Previous() {
  if (m_map == nullptr) return nullptr;
  CriticalSectionGuard guard(m_map->m_lock);
  if (m_map->m_hashed) return PreviousHashed();
  if (m_current != nullptr) m_current = m_map->m_index.Before(m_current);
  return m_current;
}

// The bucket at `index` when it exists and holds entries.
TDListPtr<ActiveObject>* ActiveObjectIterator::NonEmptyBucket(std::uint32_t index) const {
  TDListPtr<ActiveObject>* bucket = m_map->m_oid_buckets[index];
  return bucket != nullptr && !bucket->IsEmpty() ? bucket : nullptr;
}

ActiveObject* ActiveObjectIterator::NextHashed() {
  if (m_map->m_oid_buckets == nullptr) return nullptr;
  if (m_list_iter != nullptr) {
    if (ActiveObject* entry = m_list_iter->Next()) return entry;
    delete m_list_iter;
    m_list_iter = nullptr;
    ++m_bucket;
  }
  for (; m_bucket < m_map->m_table_size; ++m_bucket) {
    TDListPtr<ActiveObject>* bucket = NonEmptyBucket(m_bucket);
    if (bucket == nullptr) continue;
    m_list_iter = new (std::nothrow) TDListPtrIterator<ActiveObject>(*bucket);
    return m_list_iter != nullptr ? m_list_iter->Next() : nullptr;
  }
  return nullptr;
}

ActiveObject* ActiveObjectIterator::PreviousHashed() {
  if (m_map->m_oid_buckets == nullptr) return nullptr;
  if (m_list_iter != nullptr) {
    if (ActiveObject* entry = m_list_iter->Previous()) return entry;
    delete m_list_iter;
    m_list_iter = nullptr;
  }
  while (m_bucket > 0) {
    --m_bucket;
    TDListPtr<ActiveObject>* bucket = NonEmptyBucket(m_bucket);
    if (bucket == nullptr) continue;
    m_list_iter = new (std::nothrow) TDListPtrIterator<ActiveObject>(*bucket);
    if (m_list_iter == nullptr) return nullptr;
    // A fresh list iterator stands before the head, where Previous finds
    // nothing: step it onto the bucket's last entry instead, so that the
    // walk back crosses into the bucket.
    ActiveObject* last = nullptr;
    for (std::size_t n = bucket->Count(); n > 0; --n) last = m_list_iter->Next();
    return last;
  }
  return nullptr;
}

void ActiveObjectIterator::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "ActiveObjectIterator:");
  IOPTrace::Line(indent + 1, "misc = bucket ", m_bucket, m_list_iter != nullptr ? " walking" : "");
  IOPRoot::TraceState(indent + 1);
}
