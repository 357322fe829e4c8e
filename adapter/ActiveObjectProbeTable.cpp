#include "adapter/ActiveObjectProbeTable.h"

#include <cstring>
#include <new>

#include <sys/mman.h>

namespace {

// A table of 2 MiB or more (some 200 000 entries) is aligned for huge pages
// and offered to the kernel as such: a look-up in a big table otherwise pays
// a TLB miss on top of the cache miss.
constexpr std::size_t kHugeBytes = std::size_t{2} << 20;

std::align_val_t AlignmentFor(std::size_t bytes, std::size_t group_alignment) {
  return std::align_val_t{bytes >= kHugeBytes ? kHugeBytes : group_alignment};
}

}  // namespace

ActiveObjectProbeTable::Group* ActiveObjectProbeTable::AllocateGroups(std::size_t groups) {
  const std::size_t bytes = groups * sizeof(Group);
  void* block = ::operator new[](bytes, AlignmentFor(bytes, alignof(Group)), std::nothrow);
  if (block == nullptr) return nullptr;
  if (bytes >= kHugeBytes) (void)madvise(block, bytes, MADV_HUGEPAGE);  // a hint only
  std::memset(block, 0, bytes);
  return static_cast<Group*>(block);
}

void ActiveObjectProbeTable::FreeGroups(Group* block, std::size_t groups) {
  if (block == nullptr) return;
  const std::size_t bytes = groups * sizeof(Group);
  ::operator delete[](block, AlignmentFor(bytes, alignof(Group)));
}

ActiveObjectProbeTable::~ActiveObjectProbeTable() { FreeGroups(m_groups, m_capacity / kGroupSlots); }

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
  Group* fresh = AllocateGroups(groups);
  if (fresh == nullptr) return false;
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
  FreeGroups(old_groups, old_capacity / kGroupSlots);
  return true;
}

void ActiveObjectProbeTable::Shrink() {
  if (m_capacity <= kMinGroups * kGroupSlots || m_count * 8 >= m_capacity) return;
  // Failure to shrink is harmless: the table only stays larger.
  (void)Rehash((m_count * 2 + kGroupSlots - 1) / kGroupSlots);
}
