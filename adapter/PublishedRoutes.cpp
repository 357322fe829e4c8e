// PublishedRoutes: publishing, retiring and reading the snapshot.
#include "adapter/PublishedRoutes.h"

#include "adapter/ObjectAdapterImpl.h"
#include "orbcore/base/ReaderGrace.h"

void PublishedRoutes::PublishIfNone(TDListPtr<ObjectAdapterImpl>& list,
                                    ObjectAdapterImpl* const* wellknown) {
  if (m_snapshot.load(std::memory_order_relaxed) != nullptr) return;
  RouteSnapshot* routes = RouteSnapshot::Build(list, wellknown);
  if (routes != nullptr) m_snapshot.store(routes, std::memory_order_seq_cst);
}

void PublishedRoutes::Retire() noexcept {
  RouteSnapshot* old = m_snapshot.exchange(nullptr, std::memory_order_seq_cst);
  if (old == nullptr) return;
  ReaderGrace::Synchronize();
  RouteSnapshot::Destroy(old);
}

bool PublishedRoutes::Find(const char* name, unsigned char type,
                           ObjectAdapterImpl*& found) const noexcept {
  ReaderGrace::Section section;
  if (!section.Entered()) return false;
  const RouteSnapshot* routes = m_snapshot.load(std::memory_order_seq_cst);
  if (routes == nullptr) return false;
  ObjectAdapterImpl* adapter = nullptr;
  if (AdapterHost::WellKnownName(type) != nullptr) {
    adapter = routes->WellKnownLive(type);
  } else if (name != nullptr) {
    adapter = routes->FindLive(name);
  }
  // Inside the section the adapter's memory is valid, but only a successful
  // TryAddReference makes it the caller's (its count may reach zero).
  found = adapter != nullptr && adapter->TryAddReference() ? adapter : nullptr;
  return true;
}
