// PublishedRoutes: the RouteSnapshot that request threads read now, behind
// an atomic pointer. The owner publishes and retires it under the lock that
// guards the lists it pictures; Find reads it in a ReaderGrace section with
// no lock and no shared write. Null: none published (the owner's locked
// lookup builds the next one).
#pragma once

#include <atomic>

#include "adapter/RouteSnapshot.h"

class PublishedRoutes {
 public:
  PublishedRoutes() = default;
  ~PublishedRoutes() { Retire(); }
  PublishedRoutes(const PublishedRoutes&) = delete;
  PublishedRoutes& operator=(const PublishedRoutes&) = delete;

  // Builds and publishes a snapshot when none is published; out of memory,
  // none is (lookups stay locked).
  void PublishIfNone(TDListPtr<ObjectAdapterImpl>& list, ObjectAdapterImpl* const* wellknown);
  // Unpublishes the snapshot, waits until no reader can hold it and frees
  // it. Called by every change of the lists, under their lock: once that
  // is left no reader holds a snapshot older than the lists, so an adapter
  // taken out of them may then be freed.
  void Retire() noexcept;
  // The well-known table's entry of `type` when it is one of those types,
  // else the adapter named `name`, with a reference added (null: none, or
  // its count reached zero). false when no snapshot is published or no
  // reader slot could be had: the caller takes the locked way.
  bool Find(const char* name, unsigned char type, ObjectAdapterImpl*& found) const noexcept;

 private:
  // seq_cst, paired with the readers' counters (ReaderGrace::Section).
  std::atomic<RouteSnapshot*> m_snapshot{nullptr};
};
