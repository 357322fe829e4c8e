/*
 * Keeps a process-wide list of entry functions keyed by name and category, and lets an
 * InterceptorInfo look one up and call it. Initialize copies the function pointer out under the
 * registry lock; CallEntry later runs it without the lock and keeps the object it returns. Because
 * of that copy, a later Register or Unregister does not affect an InterceptorInfo that is already
 * initialized.
 */
#include "orbcore/request/InterceptorInfo.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPStatus.h"

namespace {

struct RegistryEntry {
  std::string name;
  std::string category;
  InterceptorInfo::EntryFunction entry;
};

// Function-local statics: usable from other statics' constructors.
CriticalSection& RegistryLock() {
  static CriticalSection lock;
  return lock;
}

std::vector<RegistryEntry>& Registry() {  // guarded by RegistryLock()
  static std::vector<RegistryEntry> entries;
  return entries;
}

// Both strings must match exactly. The caller holds RegistryLock() and drops the pointer before
// unlocking, since adding or erasing an entry can move the others.
RegistryEntry* FindEntry(const char* name, const char* category) {
  for (RegistryEntry& e : Registry()) {
    if (e.name == name && e.category == category) return &e;
  }
  return nullptr;
}

}  // namespace

bool InterceptorInfo::Register(const char* name, const char* category, EntryFunction entry,
                               ErrorInfo& err) {
  if (name == nullptr || category == nullptr || entry == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return false;
  }
  CriticalSectionGuard guard(RegistryLock());
  try {
    // Registering ("A", "X") twice leaves one entry with the second function; ("A", "Y") adds
    // another. If push_back runs out of memory, the list is unchanged.
    if (RegistryEntry* e = FindEntry(name, category)) {
      e->entry = entry;
    } else {
      Registry().push_back(RegistryEntry{name, category, entry});
    }
  } catch (const std::bad_alloc&) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  return true;
}

bool InterceptorInfo::Unregister(const char* name, const char* category) {
  if (name == nullptr || category == nullptr) return false;
  CriticalSectionGuard guard(RegistryLock());
  auto& entries = Registry();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->name == name && it->category == category) {
      // Erasing invalidates the iterator, so the loop must stop here; Register keeps each pair
      // unique, so no second match can follow.
      entries.erase(it);
      return true;
    }
  }
  return false;
}

InterceptorInfo::~InterceptorInfo() {
  if (m_record.object != nullptr) m_record.object->Release();
}

bool InterceptorInfo::Initialize(ORBImpl* orb, const char* name, const char* category,
                                 void* reserved, ErrorInfo& err) {
  if (orb == nullptr || name == nullptr || category == nullptr || reserved != nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return false;
  }
  EntryFunction entry = nullptr;
  {
    CriticalSectionGuard guard(RegistryLock());
    if (const RegistryEntry* e = FindEntry(name, category)) entry = e->entry;
  }
  if (entry == nullptr) return false;  // nothing registered: not an error
  // The name is copied first, so a failed copy leaves the entry and ORB as they were.
  if (!m_name.Dup(name)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  m_record.entry = entry;
  m_orb = orb;
  return true;
}

void InterceptorInfo::CallEntry(ORBImpl* orb, void* identification, ErrorInfo& err) {
  if (m_record.entry == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return;
  }
  // No lock is held here: the entry function may register or look up too.
  IOPRoot* made = m_record.entry(orb != nullptr ? orb : m_orb, identification, err);
  // A status in err discards the new object and keeps the earlier one, so err should be clear on
  // entry.
  if (err.IsSet()) {
    if (made != nullptr) made->Release();
    return;
  }
  // On success even a null result replaces the earlier object. The entry function's reference is
  // taken over, so none is added.
  if (m_record.object != nullptr) m_record.object->Release();
  m_record.object = made;
}
