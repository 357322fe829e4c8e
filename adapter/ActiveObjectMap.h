// ActiveObjectMap: the (object id, servant) pairs active in one object
// adapter, which owns the map; the map holds one reference to each entry.
// Thread-safe: every operation takes m_lock, the innermost lock of the
// adapter layer, and calls nothing outside the map while holding it.
// Lock order: the trace lock before m_lock, so nothing traces under m_lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapter/ActiveObjectIndex.h"
#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/DListPtr.h"
#include "orbcore/base/IOPRoot.h"

class ActiveObject;
class ActiveObjectIterator;
class ErrorInfo;
class OID;
namespace KAJ {
class ServantBase;
}

class ActiveObjectMap final : public IOPRoot {
 public:
  // hashed false: the list layout (size is kept, only traced). hashed true:
  // size buckets each way; size 0 sets 98618. Allocation failure: 98364.
  ActiveObjectMap(bool hashed, unsigned long size, ErrorInfo& err);

  // Takes over the caller's reference to entry, also on failure (then the
  // reference is dropped and the map is unchanged). No duplicate check (the
  // caller asks IsOIDActive / IsServantActive first). Null entry, entry
  // without oid or servant, entry already in a map: 98618. No memory: 98364.
  void RegisterActiveObject(ActiveObject* entry, ErrorInfo& err);
  // Removes the first entry of oid; the map's reference passes to the
  // caller. Null oid: 98618; not registered: 99546; lost to a concurrent
  // unregister: 98426.
  [[nodiscard]] ActiveObject* UnregisterActiveObject(OID* oid, ErrorInfo& err);
  // The first entry of oid, with a reference added for the caller, so that
  // it stays valid while another thread unregisters it. Absent: null, no
  // status.
  [[nodiscard]] IOPRef<ActiveObject> FindByOID(OID* oid, ErrorInfo& err);
  // The first entry of servant (by pointer), a reference added. Absent:
  // 99554. With unique, a servant with two or more entries: 99562, null.
  [[nodiscard]] IOPRef<ActiveObject> FindByServant(KAJ::ServantBase* servant, bool unique,
                                                   ErrorInfo& err);
  // What the adapter's queries need, read under m_lock so that no reference
  // is counted per lookup (the request path's). Statuses as FindByOID /
  // FindByServant. The servant is never counted by the map; the OID is the
  // entry's (no reference added: valid while the caller keeps the object
  // from being deactivated).
  [[nodiscard]] KAJ::ServantBase* FindServantForOID(OID* oid, ErrorInfo& err);
  [[nodiscard]] OID* FindOIDForServant(KAJ::ServantBase* servant, bool unique, ErrorInfo& err);
  // FindServantForOID that also calls add_ref(servant) before m_lock is let
  // go, so that a removal on another thread cannot end the servant before
  // the caller holds its reference. add_ref must not call into the map.
  using ServantRefAdder = void (*)(KAJ::ServantBase* servant);
  [[nodiscard]] KAJ::ServantBase* AcquireServantForOID(OID* oid, ServantRefAdder add_ref,
                                                       ErrorInfo& err);
  // The same for octets that no OID holds: the POA's look-ups by an
  // application's ObjectId make no OID for them. Null bytes with a length:
  // 98618.
  [[nodiscard]] KAJ::ServantBase* AcquireServantForId(const std::uint8_t* bytes, std::uint32_t length,
                                                      ServantRefAdder add_ref, ErrorInfo& err);
  // The request path's look-up: the first entry of oid with a reference
  // added and an upcall begun on it (ActiveObject::BeginUpcall; *started
  // false when none could begin, and then nothing is counted), both under
  // m_lock, so that no deactivation can finish between the look-up and the
  // count. Absent: null, no status.
  [[nodiscard]] IOPRef<ActiveObject> BeginUpcall(OID* oid, bool* started, ErrorInfo& err);
  // Two or more entries; null: false. Never sets a status.
  [[nodiscard]] bool IsServantMultiplyActive(KAJ::ServantBase* servant);
  // One reference, the caller's. Allocation failure: 98364.
  [[nodiscard]] ActiveObjectIterator* CreateIterator(ErrorInfo& err);

  [[nodiscard]] bool IsHashed() const noexcept { return m_hashed; }
  [[nodiscard]] std::uint32_t GetTableSize() const noexcept { return m_table_size; }
  // Registered entries.
  [[nodiscard]] std::size_t Count();

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "ActiveObjectMap"; }

 private:
  friend class ActiveObjectIterator;

  ~ActiveObjectMap() override;

  // The first entries, as the public lookups answer; null arguments are
  // checked by the caller. The result is valid only while m_lock
  // is held.
  ActiveObject* FirstOfOID(OID* oid, ErrorInfo& err) REQUIRES(m_lock);
  ActiveObject* FirstOfServant(KAJ::ServantBase* servant, bool unique, ErrorInfo& err)
      REQUIRES(m_lock);
  // Hashed layout: the bucket of oid / servant, created on first use. Null
  // argument: 98618; allocation failure: 98364.
  TDListPtr<ActiveObject>* OIDBucket(OID* oid, ErrorInfo& err) REQUIRES(m_lock);
  TDListPtr<ActiveObject>* ServantBucket(KAJ::ServantBase* servant, ErrorInfo& err)
      REQUIRES(m_lock);
  void RegisterHashed(ActiveObject* entry, ErrorInfo& err) REQUIRES(m_lock);
  ActiveObject* FindByOIDHashed(OID* oid, ErrorInfo& err) REQUIRES(m_lock);
  ActiveObject* FindByServantHashed(KAJ::ServantBase* servant, bool unique, ErrorInfo& err)
      REQUIRES(m_lock);
  int CountServantHashed(KAJ::ServantBase* servant, int limit) REQUIRES(m_lock);
  bool RemoveHashed(ActiveObject* entry, ErrorInfo& err) REQUIRES(m_lock);
  void TraceBuckets(unsigned long indent, const char* title, TDListPtr<ActiveObject>** buckets);
  // Only from the destructor, when no other thread can reach the map.
  void DestroyHashed() NO_THREAD_SAFETY_ANALYSIS;

  // Constant after construction.
  const bool m_hashed;
  const std::uint32_t m_table_size;

  CriticalSection m_lock;
  // Guarded by m_lock. List layout: m_index, which keeps insertion order and
  // answers lookups as a walk from the head would (first match wins,
  // duplicates allowed) in O(1) on average. Hashed layout: an OID bucket
  // list and a servant bucket list per entry, a bucket per (numeric id mod
  // table size).
  ActiveObjectIndex m_index GUARDED_BY(m_lock);
  // Owns the lists and the entries.
  TDListPtr<ActiveObject>** m_oid_buckets GUARDED_BY(m_lock) = nullptr;
  // Owns the lists, points at the entries.
  TDListPtr<ActiveObject>** m_servant_buckets GUARDED_BY(m_lock) = nullptr;
  std::size_t m_hashed_count GUARDED_BY(m_lock) = 0;
};
