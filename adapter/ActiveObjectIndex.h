// ActiveObjectIndex: the list layout's store of an ActiveObjectMap: entries
// in insertion order (links inside the entries) and probe tables by OID and
// by servant, so that every lookup answers as a walk from the head would, in
// O(1) on average. Owned by its map; the map's lock guards every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "adapter/ActiveObject.h"
#include "adapter/ActiveObjectPool.h"
#include "adapter/ActiveObjectProbeTable.h"
#include "orbcore/ref/OID.h"

namespace KAJ {
class ServantBase;
}

class ActiveObjectIndex {
 public:
  ActiveObjectIndex();
  ActiveObjectIndex(const ActiveObjectIndex&) = delete;
  ActiveObjectIndex& operator=(const ActiveObjectIndex&) = delete;
  // Releases every entry still held.
  ~ActiveObjectIndex();

  // Appends entry (not in any map) and takes over the caller's reference.
  // False when a table could not grow; nothing changes then.
  [[nodiscard]] bool Insert(ActiveObject* entry);
  // Takes entry out; the reference passes to the caller. While iterators
  // are attached the entry stays linked (marked dead, with a reference of
  // our own) so that they can step past it. False if entry is not held.
  [[nodiscard]] bool Remove(ActiveObject* entry);

  // The first live entry with an equal OID / the same servant pointer.
  // Inline: these are the request path's look-ups.
  [[nodiscard]] ActiveObject* FindByOID(const OID& oid) const;
  // The same for octets not made into an OID; `numeric_id` is
  // OID::Hash(bytes, length), what an OID of them would carry.
  [[nodiscard]] ActiveObject* FindByOctets(const std::uint8_t* bytes, std::uint32_t length,
                                           std::uint32_t numeric_id) const;
  [[nodiscard]] ActiveObject* FindByServant(const KAJ::ServantBase* servant) const;

  // The hashes the tables are keyed by (spread for the probe tables).
  [[nodiscard]] static std::uint32_t OIDHash(const OID& oid) noexcept { return Mix32(oid.GetNumericId()); }
  [[nodiscard]] static std::uint32_t ServantHash(const KAJ::ServantBase* servant) noexcept {
    return Mix64(reinterpret_cast<std::uintptr_t>(servant));
  }
  // Whether the servant of `first` (its first entry) has another entry.
  [[nodiscard]] bool HasSecondEntry(const ActiveObject* first) const;
  [[nodiscard]] std::size_t Count() const noexcept { return m_count; }

  // Walking in insertion order, skipping entries already removed. First
  // gives null when empty; After / Before null at the ends.
  [[nodiscard]] ActiveObject* First() const;
  [[nodiscard]] ActiveObject* After(const ActiveObject* entry) const;
  [[nodiscard]] ActiveObject* Before(const ActiveObject* entry) const;
  // An iterator starts / ends; the last one to end drops the dead entries.
  void AttachIterator() noexcept { ++m_iterators; }
  void DetachIterator();

 private:
  [[nodiscard]] static ActiveObject* Entry(std::uint32_t id) noexcept {
    return static_cast<ActiveObject*>(ActiveObjectPool::At(id));
  }
  // The OID's numeric id is FNV-1a; the tables take the high bits for the
  // home slot and the low bits for the tag, so spread both.
  static std::uint32_t Mix32(std::uint32_t h) noexcept {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
  }
  static std::uint32_t Mix64(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
  }
  // OID::operator== (equal octets), inline: it lives in the ORB core library.
  static bool SameOctets(const OID& a, const OID& b) noexcept {
    return &a == &b || (a.GetNumericId() == b.GetNumericId() && a.GetLength() == b.GetLength() &&
                        std::memcmp(a.GetBytes(), b.GetBytes(), a.GetLength()) == 0);
  }

  void LinkOrder(ActiveObject* entry, std::uint32_t id);
  void UnlinkOrder(ActiveObject* entry);
  void LinkServantRing(ActiveObject* entry, std::uint32_t id, ActiveObject* first);
  // Takes entry out of its servant ring; fixes the servant table when entry
  // led the ring.
  void UnlinkServantRing(ActiveObject* entry, std::uint32_t id);
  void PurgeDead();

  ActiveObjectProbeTable m_by_oid;      // every live entry
  ActiveObjectProbeTable m_by_servant;  // the first live entry of each servant
  std::uint32_t m_head = 0;             // pool ids, 0 = none
  std::uint32_t m_tail = 0;
  std::uint32_t m_dead_head = 0;  // removed, still linked for iterators
  std::size_t m_count = 0;        // live entries
  std::size_t m_iterators = 0;
};

inline ActiveObject* ActiveObjectIndex::FindByOID(const OID& oid) const {
  return Entry(m_by_oid.Find(OIDHash(oid), [&oid](std::uint32_t id) { return SameOctets(*Entry(id)->GetOID(), oid); }));
}

inline ActiveObject* ActiveObjectIndex::FindByOctets(const std::uint8_t* bytes, std::uint32_t length,
                                                     std::uint32_t numeric_id) const {
  return Entry(m_by_oid.Find(Mix32(numeric_id), [=](std::uint32_t id) {
    const OID& held = *Entry(id)->GetOID();
    return held.GetNumericId() == numeric_id && held.GetLength() == length &&
           std::memcmp(held.GetBytes(), bytes, length) == 0;
  }));
}

inline ActiveObject* ActiveObjectIndex::FindByServant(const KAJ::ServantBase* servant) const {
  return Entry(m_by_servant.Find(ServantHash(servant),
                                 [servant](std::uint32_t id) { return Entry(id)->m_servant == servant; }));
}
