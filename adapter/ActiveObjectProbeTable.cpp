#include "adapter/ActiveObjectProbeTable.h"

#include <cstring>
#include <new>

ActiveObjectProbeTable::~ActiveObjectProbeTable() { ::operator delete[](m_groups, std::align_val_t{alignof(Group)}); }

bool ActiveObjectProbeTable::ReserveOne() {
  if (m_capacity == 0) return Rehash(kMinGroups);
  // Grow past a load of 3/4 to a load of 1/2: probe runs stay short.
  if ((m_count + 1) * 4 <= m_capacity * 3) return true;
  if (Rehash(((m_count + 1) * 2 + kGroupSlots - 1) / kGroupSlots)) return true;
  // No memory to grow: go on while a free slot stays to end every probe run.
  return m_count + 2 <= m_capacity;
}

void ActiveObjectProbeTable::Insert(std::uint32_t hash, std::uint32_t id) {
  std::size_t slot = Home(hash);
  while (TagAt(slot) != 0) slot = Step(slot);
  IdAt(slot) = id;
  TagAt(slot) = Tag(hash);
  ++m_count;
}

std::size_t ActiveObjectProbeTable::SlotOf(std::uint32_t hash, std::uint32_t id) const {
  if (m_count == 0) return m_capacity;
  const std::uint8_t tag = Tag(hash);
  for (std::size_t slot = Home(hash);; slot = Step(slot)) {
    const std::uint8_t t = TagAt(slot);
    if (t == 0) return m_capacity;
    if (t == tag && IdAt(slot) == id) return slot;
  }
}

bool ActiveObjectProbeTable::Remove(std::uint32_t hash, std::uint32_t id) {
  const std::size_t slot = SlotOf(hash, id);
  if (slot == m_capacity) return false;
  EraseSlot(slot);
  Shrink();
  return true;
}

bool ActiveObjectProbeTable::Replace(std::uint32_t hash, std::uint32_t old_id, std::uint32_t new_id) {
  const std::size_t slot = SlotOf(hash, old_id);
  if (slot == m_capacity) return false;
  IdAt(slot) = new_id;
  return true;
}

// Backward-shift deletion: no tombstones, and the ids that move keep their
// order along the probe sequence, so equal keys stay in insertion order.
void ActiveObjectProbeTable::EraseSlot(std::size_t slot) {
  std::size_t hole = slot;
  for (std::size_t next = Step(slot); TagAt(next) != 0; next = Step(next)) {
    const std::size_t home = Home(m_hash_of(IdAt(next)));
    // `next` may fill the hole unless its home lies cyclically in (hole, next].
    const bool home_after_hole =
        hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (home_after_hole) continue;
    IdAt(hole) = IdAt(next);
    TagAt(hole) = TagAt(next);
    hole = next;
  }
  TagAt(hole) = 0;
  --m_count;
}

bool ActiveObjectProbeTable::Rehash(std::size_t groups) {
  if (groups < kMinGroups) groups = kMinGroups;
  if (groups > UINT32_MAX / kGroupSlots) return false;
  auto* fresh = static_cast<Group*>(
      ::operator new[](groups * sizeof(Group), std::align_val_t{alignof(Group)}, std::nothrow));
  if (fresh == nullptr) return false;
  std::memset(static_cast<void*>(fresh), 0, groups * sizeof(Group));
  Group* old_groups = m_groups;
  const std::size_t old_capacity = m_capacity;
  m_groups = fresh;
  m_capacity = groups * kGroupSlots;
  m_count = 0;
  if (old_capacity > 0) {
    auto old_tag = [old_groups](std::size_t slot) { return old_groups[slot / kGroupSlots].tags[slot % kGroupSlots]; };
    auto old_id = [old_groups](std::size_t slot) { return old_groups[slot / kGroupSlots].ids[slot % kGroupSlots]; };
    // Start behind a free slot so that every run is re-inserted from its
    // first id (a run may wrap around the end).
    std::size_t start = 0;
    while (old_tag(start) != 0) ++start;
    for (std::size_t i = 1; i <= old_capacity; ++i) {
      const std::size_t slot = (start + i) % old_capacity;
      if (old_tag(slot) != 0) Insert(m_hash_of(old_id(slot)), old_id(slot));
    }
  }
  ::operator delete[](old_groups, std::align_val_t{alignof(Group)});
  return true;
}

void ActiveObjectProbeTable::Shrink() {
  if (m_capacity <= kMinGroups * kGroupSlots || m_count * 8 >= m_capacity) return;
  // Failure to shrink is harmless: the table only stays larger.
  (void)Rehash((m_count * 2 + kGroupSlots - 1) / kGroupSlots);
}
