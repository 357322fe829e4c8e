#include "adapter/ActiveObjectIndex.h"

#include "adapter/ActiveObject.h"
#include "adapter/ActiveObjectPool.h"
#include "orbcore/ref/OID.h"

namespace {

ActiveObject* Entry(std::uint32_t id) noexcept {
  return static_cast<ActiveObject*>(ActiveObjectPool::At(id));
}

// What the probe tables ask when they move ids: the id's entry is alive
// (the table holds only entries of this index).
std::uint32_t OIDHashOfId(std::uint32_t id) { return ActiveObjectIndex::OIDHash(*Entry(id)->GetOID()); }
std::uint32_t ServantHashOfId(std::uint32_t id) {
  return ActiveObjectIndex::ServantHash(Entry(id)->GetServant());
}

}  // namespace

ActiveObjectIndex::ActiveObjectIndex() : m_by_oid(&OIDHashOfId), m_by_servant(&ServantHashOfId) {}

ActiveObjectIndex::~ActiveObjectIndex() {
  // No iterator can be left (each holds a reference to the map), so dead
  // entries are released here too.
  std::uint32_t id = m_head;
  while (id != 0) {
    ActiveObject* entry = Entry(id);
    id = entry->m_next;
    entry->m_flags.store(0, std::memory_order_relaxed);
    entry->Release();
  }
}

bool ActiveObjectIndex::Insert(ActiveObject* entry) {
  const std::uint32_t id = ActiveObjectPool::IdOf(entry);
  if (!m_by_oid.ReserveOne()) return false;
  ActiveObject* first = FindByServant(entry->m_servant);
  if (first == nullptr && !m_by_servant.ReserveOne()) return false;
  m_by_oid.Insert(OIDHash(*entry->GetOID()), id);
  if (first == nullptr) m_by_servant.Insert(ServantHash(entry->m_servant), id);
  LinkServantRing(entry, id, first);
  LinkOrder(entry, id);
  ++m_count;
  return true;
}

bool ActiveObjectIndex::Remove(ActiveObject* entry) {
  const std::uint32_t id = ActiveObjectPool::IdOf(entry);
  if ((entry->m_flags.load(std::memory_order_relaxed) & ActiveObject::kDead) != 0) return false;
  if (!m_by_oid.Remove(OIDHash(*entry->GetOID()), id)) return false;
  UnlinkServantRing(entry, id);
  --m_count;
  if (m_iterators == 0) {
    UnlinkOrder(entry);
    entry->m_flags.store(0, std::memory_order_relaxed);
    return true;
  }
  // An iterator may stand on this entry or step over it: keep it linked,
  // alive and invisible until the last iterator ends. The free servant-ring
  // link chains the dead entries.
  entry->AddReference();
  entry->m_flags.fetch_or(ActiveObject::kDead, std::memory_order_relaxed);
  entry->m_servant_next = m_dead_head;
  m_dead_head = id;
  return true;
}

bool ActiveObjectIndex::HasSecondEntry(const ActiveObject* first) const {
  return Entry(first->m_servant_next) != first;
}

ActiveObject* ActiveObjectIndex::First() const {
  ActiveObject* entry = Entry(m_head);
  return entry != nullptr && entry->IsDead() ? After(entry) : entry;
}

ActiveObject* ActiveObjectIndex::After(const ActiveObject* entry) const {
  ActiveObject* next = Entry(entry->m_next);
  while (next != nullptr && next->IsDead()) next = Entry(next->m_next);
  return next;
}

ActiveObject* ActiveObjectIndex::Before(const ActiveObject* entry) const {
  ActiveObject* prev = Entry(entry->m_prev);
  while (prev != nullptr && prev->IsDead()) prev = Entry(prev->m_prev);
  return prev;
}

void ActiveObjectIndex::DetachIterator() {
  if (m_iterators > 0 && --m_iterators == 0) PurgeDead();
}

void ActiveObjectIndex::PurgeDead() {
  while (m_dead_head != 0) {
    ActiveObject* entry = Entry(m_dead_head);
    m_dead_head = entry->m_servant_next;
    UnlinkOrder(entry);
    entry->m_flags.store(0, std::memory_order_relaxed);
    entry->Release();  // ours; the unregistering caller has its own
  }
}

void ActiveObjectIndex::LinkOrder(ActiveObject* entry, std::uint32_t id) {
  entry->m_prev = m_tail;
  entry->m_next = 0;
  if (m_tail != 0) {
    Entry(m_tail)->m_next = id;
  } else {
    m_head = id;
  }
  m_tail = id;
}

void ActiveObjectIndex::UnlinkOrder(ActiveObject* entry) {
  if (entry->m_prev != 0) {
    Entry(entry->m_prev)->m_next = entry->m_next;
  } else {
    m_head = entry->m_next;
  }
  if (entry->m_next != 0) {
    Entry(entry->m_next)->m_prev = entry->m_prev;
  } else {
    m_tail = entry->m_prev;
  }
  entry->m_prev = 0;
  entry->m_next = 0;
}

void ActiveObjectIndex::LinkServantRing(ActiveObject* entry, std::uint32_t id, ActiveObject* first) {
  if (first == nullptr) {
    entry->m_servant_prev = id;
    entry->m_servant_next = id;
    return;
  }
  // The ring runs in insertion order from the first entry: append before it.
  const std::uint32_t last_id = first->m_servant_prev;
  Entry(last_id)->m_servant_next = id;
  entry->m_servant_prev = last_id;
  entry->m_servant_next = ActiveObjectPool::IdOf(first);
  first->m_servant_prev = id;
}

void ActiveObjectIndex::UnlinkServantRing(ActiveObject* entry, std::uint32_t id) {
  const std::uint32_t hash = ServantHash(entry->m_servant);
  if (entry->m_servant_next == id) {
    (void)m_by_servant.Remove(hash, id);
  } else {
    Entry(entry->m_servant_prev)->m_servant_next = entry->m_servant_next;
    Entry(entry->m_servant_next)->m_servant_prev = entry->m_servant_prev;
    // Only the first entry of the servant is in the table; its successor in
    // the ring is the next oldest.
    (void)m_by_servant.Replace(hash, id, entry->m_servant_next);
  }
  entry->m_servant_prev = 0;
  entry->m_servant_next = 0;
}
