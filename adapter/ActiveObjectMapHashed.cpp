// The hashed layout of ActiveObjectMap: every entry sits in the list of its
// OID bucket (which owns it) and in the list of its servant bucket. All of
// it runs under m_lock.
#include <new>

#include "adapter/ActiveObject.h"
#include "adapter/ActiveObjectMap.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/corba/KAJServantBase.h"
#include "orbcore/ref/OID.h"

namespace {

// A bucket is made the first time it is asked for, by a lookup as well.
TDListPtr<ActiveObject>* BucketAt(TDListPtr<ActiveObject>** buckets, std::uint32_t index,
                                  ErrorInfo& err) {
  // A reference to the array slot, so the assignment at the end stores the new list in the table
  // itself. On every failure path the slot stays null and a later call tries again.
  TDListPtr<ActiveObject>*& bucket = buckets[index];
  if (bucket != nullptr) return bucket;
  auto* created = new (std::nothrow) TDListPtr<ActiveObject>(err, 1);
  if (created == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  if (err.IsSet()) {
    delete created;
    return nullptr;
  }
  bucket = created;
  return bucket;
}

}  // namespace

// Different ids can share a bucket: with a table size of 8, numeric ids 3 and 11 both land in
// bucket 3. Callers therefore still compare the whole OID.
TDListPtr<ActiveObject>* ActiveObjectMap::OIDBucket(OID* oid, ErrorInfo& err) {
  if (oid == nullptr || m_oid_buckets == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  return BucketAt(m_oid_buckets, oid->GetNumericId() % m_table_size, err);
}

TDListPtr<ActiveObject>* ActiveObjectMap::ServantBucket(KAJ::ServantBase* servant, ErrorInfo& err) {
  if (servant == nullptr || m_servant_buckets == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  // Unsigned, so that the remainder stays within 0 to m_table_size - 1 whatever the sign of the
  // id; it is taken before the narrowing to 32 bits.
  const auto id = static_cast<unsigned long>(servant->KAJ__id());
  return BucketAt(m_servant_buckets, static_cast<std::uint32_t>(id % m_table_size), err);
}

// Both buckets are fetched before either insert, so a failure there leaves at most a new empty
// bucket behind. Inserting at the tail makes the earliest registered entry the first match of a
// later walk.
void ActiveObjectMap::RegisterHashed(ActiveObject* entry, ErrorInfo& err) {
  TDListPtr<ActiveObject>* oid_bucket = OIDBucket(entry->GetOID(), err);
  if (oid_bucket == nullptr) return;
  TDListPtr<ActiveObject>* servant_bucket = ServantBucket(entry->GetServant(), err);
  if (servant_bucket == nullptr) return;
  if (!oid_bucket->InsertTail(entry)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  // Half an entry would be found by id and not by servant: undo instead.
  if (!servant_bucket->InsertTail(entry)) {
    (void)oid_bucket->Remove(entry);
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  ++m_hashed_count;
}

// Compares OIDs by value, so another OID object with equal content matches. Null with err
// untouched means absent; null with a status means the bucket could not be had, since even a
// lookup may have to allocate it.
ActiveObject* ActiveObjectMap::FindByOIDHashed(OID* oid, ErrorInfo& err) {
  TDListPtr<ActiveObject>* bucket = OIDBucket(oid, err);
  if (bucket == nullptr) return nullptr;
  TDListPtrIterator<ActiveObject> it(*bucket);
  while (ActiveObject* entry = it.Next()) {
    if (entry->GetOID() != nullptr && *entry->GetOID() == *oid) return entry;
  }
  return nullptr;
}

ActiveObject* ActiveObjectMap::FindByServantHashed(KAJ::ServantBase* servant, bool unique,
                                                   ErrorInfo& err) {
  TDListPtr<ActiveObject>* bucket = ServantBucket(servant, err);
  if (bucket == nullptr) return nullptr;
  ActiveObject* found = nullptr;
  TDListPtrIterator<ActiveObject> it(*bucket);
  // With unique the walk goes on past the first match to look for a second. For a bucket holding
  // A(s1), B(s2), C(s1), a search for s1 returns A without unique and fails at C with it.
  while (ActiveObject* entry = it.Next()) {
    if (entry->GetServant() != servant) continue;
    if (found == nullptr) {
      found = entry;
      if (!unique) return found;
    } else {
      err.SetIOPErrorFromStatus(IOPStatus::kServantActiveTwice);
      return nullptr;
    }
  }
  if (found == nullptr) err.SetIOPErrorFromStatus(IOPStatus::kServantNotActive);
  return found;
}

// Stops once limit matches are seen: three entries and a limit of 2 give 2. A bucket that cannot
// be made counts as 0.
int ActiveObjectMap::CountServantHashed(KAJ::ServantBase* servant, int limit) {
  ErrorInfo own;  // the caller gets no status from this question
  TDListPtr<ActiveObject>* bucket = ServantBucket(servant, own);
  if (bucket == nullptr) return 0;
  int count = 0;
  TDListPtrIterator<ActiveObject> it(*bucket);
  while (ActiveObject* entry = it.Next()) {
    if (entry->GetServant() == servant && ++count >= limit) break;
  }
  return count;
}

// Finds both buckets again from the entry's OID and servant, so these must be unchanged since
// registration. False with err untouched means that a list did not hold the entry.
bool ActiveObjectMap::RemoveHashed(ActiveObject* entry, ErrorInfo& err) {
  TDListPtr<ActiveObject>* oid_bucket = OIDBucket(entry->GetOID(), err);
  if (oid_bucket == nullptr || !oid_bucket->Remove(entry)) return false;
  TDListPtr<ActiveObject>* servant_bucket = ServantBucket(entry->GetServant(), err);
  if (servant_bucket == nullptr || !servant_bucket->Remove(entry)) return false;
  --m_hashed_count;
  return true;
}

void ActiveObjectMap::DestroyHashed() {
  if (m_oid_buckets == nullptr || m_servant_buckets == nullptr) return;
  for (std::uint32_t i = 0; i < m_table_size; ++i) {
    delete m_servant_buckets[i];  // points at entries, owns none
    // Null for a bucket that was never asked for.
    if (TDListPtr<ActiveObject>* bucket = m_oid_buckets[i]) {
      while (ActiveObject* entry = bucket->RemoveHead()) {
        // Cleared before Release, which may end the entry.
        entry->m_flags.store(0, std::memory_order_relaxed);
        entry->Release();
      }
      delete bucket;
    }
  }
  delete[] m_oid_buckets;
  delete[] m_servant_buckets;
}
