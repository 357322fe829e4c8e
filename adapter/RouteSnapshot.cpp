// RouteSnapshot: building the name table, and the lookups request threads
// make in it.
#include "adapter/RouteSnapshot.h"

#include <cstring>
#include <new>

#include "adapter/ObjectAdapterImpl.h"

RouteSnapshot* RouteSnapshot::Build(TDListPtr<ObjectAdapterImpl>& list,
                                    ObjectAdapterImpl* const* wellknown) {
  auto* snapshot = new (std::nothrow) RouteSnapshot;
  if (snapshot == nullptr) return nullptr;
  if (!snapshot->Fill(list)) {
    delete snapshot;
    return nullptr;
  }
  if (wellknown != nullptr) {
    for (unsigned i = 0; i < AdapterHost::kWellKnownCount; ++i) snapshot->m_wellknown[i] = wellknown[i];
  }
  return snapshot;
}

void RouteSnapshot::Destroy(RouteSnapshot* snapshot) noexcept { delete snapshot; }

RouteSnapshot::~RouteSnapshot() { delete[] m_entries; }

bool RouteSnapshot::Fill(TDListPtr<ObjectAdapterImpl>& list) {
  // At most half full, so that a miss ends after a probe or two.
  std::size_t capacity = 8;
  while (capacity < 2 * list.Count()) capacity *= 2;
  m_entries = new (std::nothrow) Entry[capacity]();
  if (m_entries == nullptr) return false;
  m_mask = capacity - 1;
  TDListPtrIterator<ObjectAdapterImpl> it(list);
  while (ObjectAdapterImpl* adapter = it.Next()) {
    const char* name = adapter->GetName();
    if (name == nullptr) continue;
    const std::uint64_t hash = Hash(name);
    // Inserted in the list's order: entries of one name follow each other
    // along the probe in that order too.
    std::size_t at = hash & m_mask;
    while (m_entries[at].adapter != nullptr) at = (at + 1) & m_mask;
    m_entries[at] = Entry{hash, name, adapter};
  }
  return true;
}

std::uint64_t RouteSnapshot::Hash(const char* name) noexcept {
  // FNV-1a: adapter names are short.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    hash = (hash ^ *p) * 1099511628211ULL;
  }
  return hash;
}

ObjectAdapterImpl* RouteSnapshot::FindLive(const char* name) const noexcept {
  if (name == nullptr) return nullptr;
  const std::uint64_t hash = Hash(name);
  for (std::size_t at = hash & m_mask; m_entries[at].adapter != nullptr; at = (at + 1) & m_mask) {
    const Entry& e = m_entries[at];
    // A dying adapter (count zero) stays pictured until its end takes it
    // out; it is passed over as the lists pass it over.
    if (e.hash == hash && std::strcmp(e.name, name) == 0 && e.adapter->GetReferenceCount() != 0) {
      return e.adapter;
    }
  }
  return nullptr;
}

ObjectAdapterImpl* RouteSnapshot::WellKnownLive(unsigned char type) const noexcept {
  if (AdapterHost::WellKnownName(type) == nullptr) return nullptr;
  ObjectAdapterImpl* adapter = m_wellknown[type - 1];
  return adapter != nullptr && adapter->GetReferenceCount() != 0 ? adapter : nullptr;
}
