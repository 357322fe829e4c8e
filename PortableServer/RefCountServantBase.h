// PortableServer::RefCountServantBase: a servant whose lifetime follows its
// reference count: 1 for its creator, deleted by the _remove_ref that takes
// the count to zero. The count is atomic (no process-wide lock), so
// servants count on any thread without serialising each other.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

#include <atomic>
#include <cstdint>

class PortableServer::RefCountServantBase : public ServantBase {
 public:
  ~RefCountServantBase() override;
  void _add_ref() override;
  // Deletes the servant through its virtual destructor when the count
  // reaches zero. No lock is held then, so the destructor may call the POA
  // or drop references to other servants.
  void _remove_ref() override;

 protected:
  RefCountServantBase();
  // A copy is a new servant with its creator's one reference; the source's
  // count is not copied.
  RefCountServantBase(const RefCountServantBase& other);
  // Leaves the count alone.
  RefCountServantBase& operator=(const RefCountServantBase& other);

  // For a value servant, whose value face counts on the same number
  // (ValueRefCountBase). KAJ__DropCount: true when it reached zero.
  void KAJ__AddCount() noexcept { m_ref_count.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] bool KAJ__DropCount() noexcept {
    return m_ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
  [[nodiscard]] std::uint32_t KAJ__GetCount() const noexcept {
    return m_ref_count.load(std::memory_order_acquire);
  }

 private:
  std::atomic<std::uint32_t> m_ref_count{1};
};
