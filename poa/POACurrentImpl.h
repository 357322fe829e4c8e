// POACurrentImpl: the POA Current, one per ORB. It keeps one CurrentInfo
// record per thread (the context of the request running there) that the
// dispatcher fills and restores around each upcall. Counted through its
// IOPRoot part. s_current_lock (process-wide, kept for the process) guards
// every record list; a record itself is its own thread's alone, and each
// thread finds its record through a thread-local cache without the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "PortableServer/PortableServer.h"
#include "orbcore/base/DListPtr.h"
#include "orbcore/base/IOPRoot.h"

class CriticalSection;
class ErrorInfo;
class OID;
class POAImpl;

class POACurrentImpl : public PortableServer::Current, public IOPRoot {
 public:
  // The invocation context of one thread. Points at what the dispatcher
  // keeps alive for the running request; owns nothing.
  class CurrentInfo {
   public:
    explicit CurrentInfo(std::uint32_t thread_id) noexcept : m_thread_id(thread_id) {}

    std::uint32_t m_thread_id;
    POAImpl* m_poa = nullptr;
    const OID* m_oid = nullptr;      // the object id of the request's key
    const OID* m_app_oid = nullptr;  // the application object id, preferred when not empty
    const char* m_interface_id = nullptr;
    std::uint32_t m_id = 0;  // the running servant's KAJ__id
  };

  // An empty record list; err receives a failure to set the list up.
  explicit POACurrentImpl(ErrorInfo& err);

  // PortableServer::Current. NoContext when the calling thread has no
  // record (none can be made) or the field asked for is null.
  // One reference added for the caller.
  PortableServer::POA* get_POA() override;
  // A copy of the application id when it is set and not empty, else of the
  // key's id; the caller owns it. NO_MEMORY when it cannot be allocated.
  PortableServer::ObjectId* get_object_id() override;
  // A copy (CORBA::string_free); NO_MEMORY when it cannot be allocated.
  char* get_interface_id() override;
  // The record's ids without copying: the key's id, then the application
  // id (null and 0 when there is none). NoContext without a key id.
  void KAJ__get_object_id(const CORBA::Octet*& key_id, CORBA::ULong& key_id_length,
                          const CORBA::Octet*& app_id, CORBA::ULong& app_id_length) override;
  // The record's interface id itself.
  const char* KAJ__get_interface_id() override;

  // The dispatcher's access to the calling thread's record; NO_MEMORY when
  // no record can be had. Nothing is copied.
  [[nodiscard]] POAImpl* GetPOAImpl();
  [[nodiscard]] const OID* GetOID();
  [[nodiscard]] const OID* GetAppOID();
  [[nodiscard]] const char* GetInterfaceId();
  [[nodiscard]] unsigned long GetId();
  void SetPOAImpl(POAImpl* poa);
  void SetOID(const OID* oid);
  void SetAppOID(const OID* app_oid);
  void SetInterfaceId(const char* interface_id);
  void SetId(unsigned long id);

  // current as this implementation, unchecked: the POA Current registered
  // with the ORB is always one.
  static POACurrentImpl* narrow(PortableServer::Current* current);

  // The thread with this id has ended: its record is freed. An id without
  // a record is ignored.
  void InformThreadExit(std::uint32_t thread_id) override;

  // The CORBA::Object count is the IOPRoot count.
  void KAJ__AddRef() override { AddReference(); }
  void KAJ__Release() override { Release(); }

  // Records in the list, taken under s_current_lock.
  [[nodiscard]] std::size_t GetRecordCountForTest();
  // The next `count` record creations fail as an allocation would.
  static void FailRecordCreationsForTest(int count);
  static CriticalSection& GetCurrentLockForTest() { return CurrentLock(); }

 private:
  ~POACurrentImpl() override;  // only Release destroys

  // The calling thread's record, made on its first use; null when it cannot
  // be made. Lock-free once the thread's cache holds it.
  CurrentInfo* GetCurrentInfo();
  // GetCurrentInfo without NO_MEMORY's null: raises it instead.
  CurrentInfo& RequireCurrentInfo();
  // GetCurrentInfo for the public operations: NoContext instead of null.
  CurrentInfo& ContextCurrentInfo();
  // The slow path: walks or extends the list under s_current_lock and
  // refills the thread's cache.
  CurrentInfo* FindOrMakeCurrentInfo(std::uint32_t thread_id);
  // REQUIRES(s_current_lock)
  CurrentInfo* FindCurrentInfo(std::uint32_t thread_id);

  // s_current_lock: made with the first POA Current and never destroyed, so
  // no Current, and no thread that still holds it, outlives it.
  static CriticalSection& CurrentLock();

  // Constant after construction: names this object in the thread caches.
  // Serials are never reused, so a cache entry of a destroyed Current never
  // matches a later one made at the same address.
  const std::uint64_t m_serial;
  // Bumped (under s_current_lock, before the free) whenever a record is
  // freed on behalf of another thread: caches filled before it are stale.
  std::atomic<std::uint64_t> m_removals{0};
  TDListPtr<CurrentInfo> m_current_info;  // guarded by s_current_lock; owns the records
};

// The unmangled entry point that makes a POA Current: a new one with one
// reference for the caller, or null with the status in err (98364 when it
// cannot be allocated). The first argument is not read.
extern "C" POACurrentImpl* KAJ__CreatePOACurrent(void* unused, ErrorInfo& err);
