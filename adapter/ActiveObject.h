// ActiveObject: one (object id, servant) entry of an active object map.
// The adapter creates it and hands its reference to the map on registration.
// Servant and OID are fixed after construction (any thread may read them);
// the links are guarded by the lock of the one map the entry is in. The
// upcall word (count, retirement, activation mark) is atomic: a
// deactivation retires the entry, and whoever sees the last running upcall
// end on a retired entry (exactly one thread) finishes that deactivation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "orbcore/base/IOPRoot.h"

class ErrorInfo;
class OID;
namespace KAJ {
class ServantBase;
}

class ActiveObject final : public IOPRoot {
 public:
  // Null oid or servant: 98618 in err (the caller then discards the entry,
  // see IOPRoot::CreateFailed); the members stay as given. counted: the
  // activation added a servant reference that the entry stands for (the
  // entry itself never counts; whoever removes it drops that reference).
  ActiveObject(OID* oid, KAJ::ServantBase* servant, ErrorInfo& err, bool counted = false);

  // Not counted: the servant's owner keeps it alive while it is active.
  [[nodiscard]] KAJ::ServantBase* GetServant() const noexcept { return m_servant; }
  // No reference added: valid while the caller holds the entry.
  [[nodiscard]] OID* GetOID() const noexcept { return m_oid.get(); }
  // Whether the activation that made this entry added a servant reference
  // (explicit activation does, incarnation by a servant activator does not).
  [[nodiscard]] bool IsCounted() const noexcept {
    return (m_upcalls.load(std::memory_order_relaxed) & kCounted) != 0;
  }

  // Upcall accounting (any thread). BeginUpcall counts an upcall on the
  // servant; false (nothing counted) when the entry is retired or already
  // runs the most upcalls one word can count. EndUpcall ends a counted
  // upcall: true for the one caller that must then finish the entry's
  // deactivation (it was retired and this was its last upcall). Retire
  // marks the deactivation (once): true when no upcall runs, and the caller
  // finishes it at once; false hands that to the last EndUpcall.
  [[nodiscard]] bool BeginUpcall() noexcept;
  [[nodiscard]] bool EndUpcall() noexcept;
  [[nodiscard]] bool Retire(bool cleanup_in_progress) noexcept;
  // The cleanup flag given to Retire.
  [[nodiscard]] bool IsCleanupRetirement() const noexcept {
    return (m_upcalls.load(std::memory_order_acquire) & kCleanup) != 0;
  }
  [[nodiscard]] std::uint32_t GetUpcallCount() const noexcept {
    return m_upcalls.load(std::memory_order_acquire) & kCountMask;
  }

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "ActiveObject"; }

  // Entries are carved from ActiveObjectPool so that the map can link them
  // by 32-bit cell ids (see ActiveObjectPool.h). Allocation failure yields
  // null (these are non-throwing), which IOPRoot::CreateFailed turns into
  // 98364.
  static void* operator new(std::size_t size) noexcept;
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* cell) noexcept;
  static void operator delete(void* cell, const std::nothrow_t&) noexcept;
  // Arrays would bypass the pool (and Release frees one entry at a time).
  static void* operator new[](std::size_t) = delete;

 private:
  friend class ActiveObjectIndex;
  friend class ActiveObjectMap;

  ~ActiveObject() override;

  [[nodiscard]] bool IsDead() const noexcept {
    return (m_flags.load(std::memory_order_relaxed) & kDead) != 0;
  }

  static constexpr std::uint8_t kInMap = 1;  // claimed by a map
  static constexpr std::uint8_t kDead = 2;   // unregistered, still linked for an iterator

  // In the base's tail padding. kInMap is claimed atomically, so that an
  // entry offered to two maps at once lands in one; the rest is guarded by
  // the lock of the map that holds the entry.
  std::atomic<std::uint8_t> m_flags{0};
  // Upcall word, in the padding after m_flags so that the entry still
  // fills one pool cell: the running upcalls (low bits) and these marks.
  static constexpr std::uint16_t kCountMask = 0x0FFF;
  static constexpr std::uint16_t kCounted = 0x1000;   // constant after construction
  static constexpr std::uint16_t kFinishClaimed = 0x2000;  // the deactivation's end is taken
  static constexpr std::uint16_t kCleanup = 0x4000;   // retired by the POA's destruction
  static constexpr std::uint16_t kRetired = 0x8000;   // deactivated: no upcall may begin
  std::atomic<std::uint16_t> m_upcalls;
  KAJ::ServantBase* m_servant;
  const IOPRef<OID> m_oid;
  // List layout only: pool cell ids (0 = none). m_prev/m_next give the
  // map's insertion order; m_servant_prev/m_servant_next ring the entries
  // of one servant in insertion order.
  std::uint32_t m_prev = 0;
  std::uint32_t m_next = 0;
  std::uint32_t m_servant_prev = 0;
  std::uint32_t m_servant_next = 0;
};
