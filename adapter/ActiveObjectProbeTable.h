// ActiveObjectProbeTable: an open-addressing (linear probing) table of
// active-object pool ids, with a 7-bit hash tag per slot so that most probes
// never touch an entry. Entries of equal key stay in insertion order, so the
// first match is the earliest registered. The owner's lock guards every call.
#pragma once

#include <cstddef>
#include <cstdint>

class ActiveObjectProbeTable {
 public:
  // The (already mixed) hash of the entry with this pool id: needed to
  // rehash and to shift entries back on removal.
  using HashOfId = std::uint32_t (*)(std::uint32_t id);

  explicit ActiveObjectProbeTable(HashOfId hash_of) noexcept : m_hash_of(hash_of) {}
  ActiveObjectProbeTable(const ActiveObjectProbeTable&) = delete;
  ActiveObjectProbeTable& operator=(const ActiveObjectProbeTable&) = delete;
  ~ActiveObjectProbeTable();

  // Load is kept at or below 3/4 (1/2 after growing). Equal keys keep their
  // order along the probe sequence: insertion takes the first free slot,
  // removal shifts back, rehash walks each run from its start.
  // Makes room for one more id; false when the table is full and could not
  // grow (nothing changes).
  [[nodiscard]] bool ReserveOne();
  // Adds id behind every id of an equal key. Call ReserveOne first.
  void Insert(std::uint32_t hash, std::uint32_t id);
  // The first id along hash's probe sequence for which match(id) holds; 0
  // when none.
  template <typename Match>
  [[nodiscard]] std::uint32_t Find(std::uint32_t hash, Match&& match) const;
  // Takes id out; false when it is not there.
  bool Remove(std::uint32_t hash, std::uint32_t id);
  // Puts new_id in old_id's slot (same key); false when old_id is not there.
  bool Replace(std::uint32_t hash, std::uint32_t old_id, std::uint32_t new_id);

  [[nodiscard]] std::size_t Count() const noexcept { return m_count; }
  [[nodiscard]] std::size_t Capacity() const noexcept { return m_capacity; }

 private:
  // Cache-line groups (12 tags, then 12 ids): a look-up usually reads one
  // line of the table, at 5.33 bytes a slot.
  static constexpr std::size_t kGroupSlots = 12;
  struct alignas(64) Group {
    std::uint8_t tags[kGroupSlots];  // 0: free
    std::uint32_t unused;
    std::uint32_t ids[kGroupSlots];
  };
  static_assert(sizeof(Group) == 64);
  static constexpr std::size_t kMinGroups = 2;

  [[nodiscard]] std::size_t Home(std::uint32_t hash) const noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * m_capacity) >> 32);
  }
  [[nodiscard]] static std::uint8_t Tag(std::uint32_t hash) noexcept {
    return static_cast<std::uint8_t>(0x80u | (hash & 0x7Fu));
  }
  [[nodiscard]] std::size_t Step(std::size_t slot) const noexcept {
    return slot + 1 == m_capacity ? 0 : slot + 1;
  }
  std::uint8_t& TagAt(std::size_t slot) const noexcept {
    return m_groups[slot / kGroupSlots].tags[slot % kGroupSlots];
  }
  std::uint32_t& IdAt(std::size_t slot) const noexcept {
    return m_groups[slot / kGroupSlots].ids[slot % kGroupSlots];
  }
  static Group* AllocateGroups(std::size_t groups);
  static void FreeGroups(Group* block, std::size_t groups);
  std::size_t SlotOf(std::uint32_t hash, std::uint32_t id) const;
  void EraseSlot(std::size_t slot);
  // Moves every id into a table of `groups` groups; false on allocation
  // failure (the old table stays).
  bool Rehash(std::size_t groups);
  void Shrink();

  HashOfId m_hash_of;
  Group* m_groups = nullptr;
  std::size_t m_capacity = 0;  // slots: groups * kGroupSlots
  std::size_t m_count = 0;
};

template <typename Match>
std::uint32_t ActiveObjectProbeTable::Find(std::uint32_t hash, Match&& match) const {
  if (m_count == 0) return 0;
  const std::uint8_t tag = Tag(hash);
  const std::size_t home = Home(hash);
  const Group* group = m_groups + home / kGroupSlots;
  const Group* const end = m_groups + m_capacity / kGroupSlots;
  // Walks slot by slot within a group, then on to the next group (wrapping).
  for (std::size_t i = home % kGroupSlots;;) {
    const std::uint8_t t = group->tags[i];
    if (t == 0) return 0;
    if (t == tag && match(group->ids[i])) return group->ids[i];
    if (++i == kGroupSlots) {
      i = 0;
      if (++group == end) group = m_groups;
    }
  }
}
