// ActiveObjectIterator: walks the entries of one ActiveObjectMap, list
// layout in insertion order, hashed layout bucket by bucket. Holds one
// reference to the map; its creator owns it, one thread at a time. Each step
// takes the map's lock briefly, so other threads may register and unregister
// meanwhile.
#pragma once

#include <cstdint>

#include "adapter/ActiveObjectMap.h"
#include "orbcore/base/DListPtr.h"
#include "orbcore/base/IOPRoot.h"

class ActiveObject;
class ActiveObjectMap;
class ErrorInfo;

class ActiveObjectIterator final : public IOPRoot {
 public:
  // Null map: 98618. Allocation failure: 98364.
  ActiveObjectIterator(ActiveObjectMap* map, ErrorInfo& err);

  // An entry unregistered while iterators exist stays linked (invisible)
  // until the last iterator ends, so no step stands on a freed entry.
  // The next entry (the first on the first call), null at the end; no
  // reference added.
  [[nodiscard]] ActiveObject* Next();
  // The entry before the current one, null at the start.
  [[nodiscard]] ActiveObject* Previous();

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "ActiveObjectIterator"; }

 private:
  ~ActiveObjectIterator() override;

  ActiveObject* NextHashed() REQUIRES(m_map->m_lock);
  ActiveObject* PreviousHashed() REQUIRES(m_map->m_lock);
  TDListPtr<ActiveObject>* NonEmptyBucket(std::uint32_t index) const REQUIRES(m_map->m_lock);

  ActiveObjectMap* m_map = nullptr;                        // one reference
  TDListPtrIterator<ActiveObject>* m_list_iter = nullptr;  // hashed layout: owned
  std::uint32_t m_bucket = 0;
  // List layout: where the walk stands (DListPtrIterator semantics).
  ActiveObject* m_current = nullptr;
  bool m_started = false;
  bool m_registered = false;  // counted in the map's index
};
