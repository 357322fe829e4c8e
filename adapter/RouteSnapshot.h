// RouteSnapshot: an immutable picture of adapters by name (a manager's
// registered roots and its well-known table, or one adapter's children),
// built under the lock of what it pictures and then only read, by request
// threads inside a ReaderGrace section. Holds plain pointers: whoever
// frees an adapter it names waits for the grace period first, and the
// names it points to are the adapters' own (constant while they live).
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapter/AdapterHost.h"
#include "orbcore/base/DListPtr.h"

class ObjectAdapterImpl;

class RouteSnapshot {
 public:
  // Every adapter of `list`, in its order, and the well-known table's
  // entries (`wellknown` null: none). Null when out of memory. Called
  // under the lock that guards the list.
  [[nodiscard]] static RouteSnapshot* Build(TDListPtr<ObjectAdapterImpl>& list,
                                            ObjectAdapterImpl* const* wellknown);
  static void Destroy(RouteSnapshot* snapshot) noexcept;

  // The first adapter of that name, in the list's order, whose count has
  // not reached zero; null when none.
  [[nodiscard]] ObjectAdapterImpl* FindLive(const char* name) const noexcept;
  // The table entry of a well-known key type, if its count has not reached
  // zero; null for other types.
  [[nodiscard]] ObjectAdapterImpl* WellKnownLive(unsigned char type) const noexcept;

  RouteSnapshot(const RouteSnapshot&) = delete;
  RouteSnapshot& operator=(const RouteSnapshot&) = delete;

 private:
  struct Entry {
    std::uint64_t hash;
    const char* name;           // the adapter's own
    ObjectAdapterImpl* adapter;  // null: a free slot
  };
  RouteSnapshot() = default;
  ~RouteSnapshot();
  [[nodiscard]] bool Fill(TDListPtr<ObjectAdapterImpl>& list);
  static std::uint64_t Hash(const char* name) noexcept;

  Entry* m_entries = nullptr;  // open addressing, linear probing
  std::size_t m_mask = 0;      // capacity - 1 (a power of two)
  ObjectAdapterImpl* m_wellknown[AdapterHost::kWellKnownCount] = {};
};
