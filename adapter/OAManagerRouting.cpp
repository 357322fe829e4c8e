// OAManagerImpl: routing an object key or an object reference to the
// adapter that serves it, with the incarnation check of transient keys.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "adapter/OAManagerImpl.h"
#include "adapter/ObjectAdapterImpl.h"
#include "adapter/RequestProcessor.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceStatus.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/ref/ExpirationPolicy.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/ref/ZEVObjKey.h"

namespace {
constexpr char kSeparator = '\\';

bool HasOurKeyHeader(const ObjKey& key) {
  const Encapsulation* octets = key.GetEncapsulation();
  return ObjKey::HasKeyHeader(octets->Data(), octets->Length());
}

// A writable copy of an adapter id. Ids of ordinary depth fit the inline
// buffer, so routing a request allocates nothing; deeper ones go to the heap.
class OAIdCopy {
 public:
  explicit OAIdCopy(const char* id) : m_length(std::strlen(id)) {
    if (m_length < sizeof(m_inline)) {
      m_text = m_inline;
    } else {
      m_heap.reset(new (std::nothrow) char[m_length + 1]);
      m_text = m_heap.get();
    }
    if (m_text != nullptr) std::memcpy(m_text, id, m_length + 1);
  }
  char* Get() const { return m_text; }

 private:
  std::size_t m_length;
  char m_inline[128];
  std::unique_ptr<char[]> m_heap;
  char* m_text = nullptr;
};
}  // namespace

ObjectAdapter* OAManagerImpl::FindOAForObjKey(ObjKey* key, ErrorInfo& err) {
  ZEVObjKey* zev = key != nullptr ? ZEVObjKey::DynamicCast(key) : nullptr;
  if (zev == nullptr) {
    // A key kept plain although it opens with this ORB's header did not
    // decode (an undefined key type, set padding): it names no adapter of
    // ours, so the client hears OBJECT_NOT_EXIST. Any other key is not ours.
    err.SetIOPErrorFromStatus(key != nullptr && HasOurKeyHeader(*key)
                                  ? IOPStatus::kAdapterNotFound
                                  : IOPStatus::kBadArgument);
    return nullptr;
  }
  const unsigned char type = zev->GetKeyType();
  // Only key types 1 to 7 exist: a key of any other names no adapter, and
  // must not reach one through its adapter id (nor skip the incarnation
  // check that a type 6 key gets).
  if (!ZEVObjKey::IsDefinedKeyType(type)) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterNotFound);
    return nullptr;
  }
  // Asked once: the request path pays one relaxed load for these lines
  // below the tables' level.
  const bool traced = IsTraceOn();
  ObjectAdapter* adapter = nullptr;
  if (WellKnownName(type) != nullptr) {
    // The published snapshot of the table, else the table under the lock.
    ObjectAdapterImpl* entry = nullptr;
    if (!FindPublishedWellKnown(type, entry)) entry = FindWellKnownLocked(type);
    if (entry != nullptr) {
      adapter = entry;
    } else {
      err.SetIOPErrorFromStatus(IOPStatus::kAdapterNotFound);
    }
  } else {
    if (traced) IOPTrace::Line(0, "USER DEFINED OA");
    const char* oa_id = zev->GetOAId();
    if (oa_id == nullptr || oa_id[0] != kSeparator) {
      err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
      return nullptr;
    }
    adapter = FindOAForOAId(oa_id, err);
    // A segment that names no adapter ends the lookup there, untraced.
    if (adapter == nullptr) return nullptr;
  }
  if (traced) {
    const char* found = adapter != nullptr ? adapter->GetName() : nullptr;
    IOPTrace::Line(0, "Found OA for objkey ", TraceText(found));
  }
  if (adapter != nullptr && !IsSameIncarnation(adapter, type, zev, err)) {
    adapter->Release();
    return nullptr;
  }
  return adapter;
}

ObjectAdapter* OAManagerImpl::FindOAForOAId(const char* oa_id, ErrorInfo& err) {
  IOPRef<ObjectAdapter> deepest;
  std::string missing;
  ObjectAdapter* adapter = WalkOAId(oa_id, deepest, missing, err);
  if (adapter != nullptr || !deepest || err.GetStatus() != IOPStatus::kAdapterNotFound) {
    return adapter;
  }
  // A child is missing below an adapter that was found: its owner's adapter
  // activator may make it, and the id is walked once more.
  if (!AskForMissingChild(deepest.get(), missing.c_str(), err)) return nullptr;
  err.Clear();
  deepest.reset();
  return WalkOAId(oa_id, deepest, missing, err);
}

ObjectAdapter* OAManagerImpl::WalkOAId(const char* oa_id, IOPRef<ObjectAdapter>& deepest,
                                       std::string& missing, ErrorInfo& err) {
  OAIdCopy copy(oa_id);
  char* segment = copy.Get();
  if (segment == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  ++segment;  // the leading separator
  IOPRef<ObjectAdapter> current;
  for (bool first = true;; first = false) {
    char* end = std::strchr(segment, kSeparator);
    if (end != nullptr) *end = '\0';
    // An empty segment is looked up like any name and is never found:
    // CreateOA refuses empty names.
    ObjectAdapter* next = first ? FindOA(segment, err) : current->FindChild(segment, err);
    if (next == nullptr || err.IsSet()) {
      if (next != nullptr) next->Release();
      if (!err.IsSet()) err.SetIOPErrorFromStatus(IOPStatus::kAdapterNotFound);
      // Rare: only a miss copies the name.
      if (current && err.GetStatus() == IOPStatus::kAdapterNotFound) {
        missing.assign(segment);
        deepest = std::move(current);
      }
      return nullptr;
    }
    current.reset(next);
    if (end == nullptr) return current.release();
    segment = end + 1;
  }
}

bool OAManagerImpl::AskForMissingChild(ObjectAdapter* parent, const char* name, ErrorInfo& err) {
  auto* impl = dynamic_cast<ObjectAdapterImpl*>(parent);
  RequestProcessor* processor = impl != nullptr ? impl->GetRequestProcessor() : nullptr;
  if (processor == nullptr) return false;
  // No lock of this manager is held: the activator runs user code, which
  // may create adapters.
  ErrorInfo asked;
  const bool made = processor->UnknownAdapter(name, asked);
  if (asked.IsSet()) {
    // The request is answered, not lost: its client sees OBJ_ADAPTER.
    if (IsTraceOn()) IOPTrace::Line(0, "adapter activator failed with status ", TraceStatus(asked.GetStatus()));
    err.Clear();
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterActivatorFailed);
    return false;
  }
  return made;
}

bool OAManagerImpl::IsSameIncarnation(ObjectAdapter* adapter, unsigned char key_type, ObjKey* key,
                                      ErrorInfo& err) {
  if (key_type != ZEVObjKey::kKeyTypePOA && key_type != ZEVObjKey::kKeyTypeUserDefined) return true;
  const ExpirationPolicy* policy = static_cast<ZEVObjKey*>(key)->GetExpirationPolicy();
  if (policy == nullptr || policy->GetKind() != ExpirationPolicy::kIncarnation) return true;
  auto* impl = dynamic_cast<ObjectAdapterImpl*>(adapter);
  if (impl == nullptr) return true;
  // The key records the pair in swapped order.
  const IopId& id = impl->GetIopId();
  if (policy->GetFirstValue() == id.GetSecond() && policy->GetSecondValue() == id.GetFirst()) {
    return true;
  }
  err.SetIOPErrorFromStatus(IOPStatus::kStaleIncarnation);
  return false;
}

ObjectAdapter* OAManagerImpl::FindOAForObjRef(ObjRef* ref, ErrorInfo& err) {
  if (ref == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  ObjKey* key = ref->GetObjKey();
  if (key == nullptr || ZEVObjKey::DynamicCast(key) == nullptr) return nullptr;
  return FindOAForObjKey(key, err);
}
