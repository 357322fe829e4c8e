#include "poa/POACurrentImpl.h"

#include <cstring>
#include <new>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/ThreadExitNotifier.h"
#include "orbcore/corba/CORBACurrent.h"
#include "orbcore/ref/OID.h"
#include "poa/POAImpl.h"

using CurrentInfo = POACurrentImpl::CurrentInfo;

namespace {

// A thread's memory of the records it owns: (Current serial, record, the
// Current's removal count when the entry was filled). A few entries, so a
// thread serving two ORBs keeps both records; most threads use one.
struct CacheEntry {
  std::uint64_t serial = 0;  // 0: empty (serials start at 1)
  std::uint64_t removals = 0;
  CurrentInfo* info = nullptr;
};

struct ThreadCache {
  static constexpr unsigned kEntries = 4;
  CacheEntry entries[kEntries];
  unsigned next_victim = 0;

  CacheEntry* Find(std::uint64_t serial) {
    for (CacheEntry& entry : entries) {
      if (entry.serial == serial) return &entry;
    }
    return nullptr;
  }
  CacheEntry& FindOrEvict(std::uint64_t serial) {
    if (CacheEntry* entry = Find(serial)) return *entry;
    return entries[next_victim++ % kEntries];
  }
};

// Trivially destructible, so it stays usable while the thread's other
// thread-locals are destroyed (the thread-exit report may run then).
thread_local ThreadCache t_cache;

std::atomic<std::uint64_t> s_next_serial{1};
std::atomic<int> s_record_failures_for_test{0};

bool TakeRecordFailureForTest() {
  int left = s_record_failures_for_test.load(std::memory_order_relaxed);
  while (left > 0) {
    if (s_record_failures_for_test.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

PortableServer::POA* POAInterfaceOf(POAImpl* poa) { return poa; }

[[noreturn]] void ThrowNoContext() { throw PortableServer::Current::NoContext(); }

}  // namespace

CriticalSection& POACurrentImpl::CurrentLock() {
  // Never freed: a Current destroyed on one thread must not take the lock
  // away from a Current still in use on another.
  static CriticalSection* const s_current_lock = new CriticalSection();
  return *s_current_lock;
}

POACurrentImpl::POACurrentImpl(ErrorInfo& err)
    : m_serial(s_next_serial.fetch_add(1, std::memory_order_relaxed)), m_current_info(err, 1) {
  KAJ__SetObjectType(CORBA::POACURRENT_INITNAME);
  CurrentLock();
}

POACurrentImpl::~POACurrentImpl() {
  // Threads may still cache records of this object; their entries carry its
  // serial, which no later Current has, so they are never used again.
  CriticalSectionGuard guard(CurrentLock());
  while (CurrentInfo* info = m_current_info.RemoveHead()) delete info;
}

POACurrentImpl* POACurrentImpl::narrow(PortableServer::Current* current) {
  return static_cast<POACurrentImpl*>(current);
}

CurrentInfo* POACurrentImpl::GetCurrentInfo() {
  // The hot path: the thread's own cache, and one atomic load that tells
  // whether a record has been freed for another thread since it was filled.
  if (CacheEntry* entry = t_cache.Find(m_serial)) {
    if (entry->removals == m_removals.load(std::memory_order_acquire)) return entry->info;
  }
  return FindOrMakeCurrentInfo(GetCurrentThreadId());
}

CurrentInfo* POACurrentImpl::FindOrMakeCurrentInfo(std::uint32_t thread_id) {
  CriticalSectionGuard guard(CurrentLock());
  // Read under the lock: removals are counted under it, so this count and
  // the list agree.
  const std::uint64_t removals = m_removals.load(std::memory_order_relaxed);
  CurrentInfo* info = FindCurrentInfo(thread_id);
  if (info == nullptr) {
    info = TakeRecordFailureForTest() ? nullptr : new (std::nothrow) CurrentInfo(thread_id);
    if (info == nullptr) return nullptr;
    if (!m_current_info.InsertTail(info)) {
      delete info;
      return nullptr;
    }
    // So that the end of this thread is reported and its record freed.
    ThreadExitNotifier::NoteThreadUse();
  }
  t_cache.FindOrEvict(m_serial) = CacheEntry{m_serial, removals, info};
  return info;
}

CurrentInfo* POACurrentImpl::FindCurrentInfo(std::uint32_t thread_id) {
  TDListPtrIterator<CurrentInfo> it(m_current_info);
  while (CurrentInfo* info = it.Next()) {
    if (info->m_thread_id == thread_id) return info;
  }
  return nullptr;
}

CurrentInfo& POACurrentImpl::RequireCurrentInfo() {
  CurrentInfo* info = GetCurrentInfo();
  if (info == nullptr) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kNoMemory);
  return *info;
}

CurrentInfo& POACurrentImpl::ContextCurrentInfo() {
  CurrentInfo* info = GetCurrentInfo();
  if (info == nullptr) ThrowNoContext();
  return *info;
}

void POACurrentImpl::InformThreadExit(std::uint32_t thread_id) {
  CriticalSectionGuard guard(CurrentLock());
  CurrentInfo* info = FindCurrentInfo(thread_id);
  if (info == nullptr || !m_current_info.Remove(info)) return;
  if (thread_id == GetCurrentThreadId()) {
    // The usual report, from the ending thread itself: only its own cache
    // knows the record, and it is forgotten here.
    if (CacheEntry* entry = t_cache.Find(m_serial)) *entry = CacheEntry{};
  } else {
    // Another thread's record: its cache cannot be reached from here, so
    // every cache of this Current is declared stale before the free.
    m_removals.fetch_add(1, std::memory_order_release);
  }
  delete info;
}

std::size_t POACurrentImpl::GetRecordCountForTest() {
  CriticalSectionGuard guard(CurrentLock());
  return m_current_info.Count();
}

void POACurrentImpl::FailRecordCreationsForTest(int count) {
  s_record_failures_for_test.store(count, std::memory_order_relaxed);
}

PortableServer::POA* POACurrentImpl::get_POA() {
  CurrentInfo& info = ContextCurrentInfo();
  if (info.m_poa == nullptr) ThrowNoContext();
  return PortableServer::POA::_duplicate(POAInterfaceOf(info.m_poa));
}

PortableServer::ObjectId* POACurrentImpl::get_object_id() {
  CurrentInfo& info = ContextCurrentInfo();
  const OID* id = info.m_app_oid != nullptr && info.m_app_oid->GetLength() != 0 ? info.m_app_oid
                                                                               : info.m_oid;
  if (id == nullptr) ThrowNoContext();
  const CORBA::ULong length = id->GetLength();
  // The sized constructor raises NO_MEMORY itself when its buffer fails.
  auto* result = new (std::nothrow) PortableServer::ObjectId(length);
  if (result == nullptr) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kNoMemory);
  if (length != 0) std::memcpy(result->KAJ__data(), id->GetBytes(), length);
  result->length(length);
  return result;
}

char* POACurrentImpl::get_interface_id() {
  CurrentInfo& info = ContextCurrentInfo();
  if (info.m_interface_id == nullptr) ThrowNoContext();
  char* copy = CORBA::string_dup(info.m_interface_id);
  if (copy == nullptr) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kNoMemory);
  return copy;
}

void POACurrentImpl::KAJ__get_object_id(const CORBA::Octet*& key_id, CORBA::ULong& key_id_length,
                                        const CORBA::Octet*& app_id, CORBA::ULong& app_id_length) {
  CurrentInfo& info = ContextCurrentInfo();
  if (info.m_oid == nullptr) ThrowNoContext();
  key_id = info.m_oid->GetBytes();
  key_id_length = info.m_oid->GetLength();
  app_id = info.m_app_oid != nullptr ? info.m_app_oid->GetBytes() : nullptr;
  app_id_length = info.m_app_oid != nullptr ? info.m_app_oid->GetLength() : 0;
}

const char* POACurrentImpl::KAJ__get_interface_id() {
  CurrentInfo& info = ContextCurrentInfo();
  if (info.m_interface_id == nullptr) ThrowNoContext();
  return info.m_interface_id;
}

POAImpl* POACurrentImpl::GetPOAImpl() { return RequireCurrentInfo().m_poa; }
const OID* POACurrentImpl::GetOID() { return RequireCurrentInfo().m_oid; }
const OID* POACurrentImpl::GetAppOID() { return RequireCurrentInfo().m_app_oid; }
const char* POACurrentImpl::GetInterfaceId() { return RequireCurrentInfo().m_interface_id; }
unsigned long POACurrentImpl::GetId() { return RequireCurrentInfo().m_id; }

void POACurrentImpl::SetPOAImpl(POAImpl* poa) { RequireCurrentInfo().m_poa = poa; }
void POACurrentImpl::SetOID(const OID* oid) { RequireCurrentInfo().m_oid = oid; }
void POACurrentImpl::SetAppOID(const OID* app_oid) { RequireCurrentInfo().m_app_oid = app_oid; }
void POACurrentImpl::SetInterfaceId(const char* interface_id) {
  RequireCurrentInfo().m_interface_id = interface_id;
}
void POACurrentImpl::SetId(unsigned long id) {
  // Servant numbers stay below 2^32 (KAJ::ServantBase::KAJ__id).
  RequireCurrentInfo().m_id = static_cast<std::uint32_t>(id);
}

extern "C" POACurrentImpl* KAJ__CreatePOACurrent(void* /*unused*/, ErrorInfo& err) {
  auto* current = new (std::nothrow) POACurrentImpl(err);
  // Null gives 98364; a status from the constructor releases the object.
  if (IOPRoot::CreateFailed(current, err, true)) return nullptr;
  return current;
}
