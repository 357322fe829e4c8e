// The ORB's registry of Current objects by name (the POA Current under
// CORBA::POACURRENT_INITNAME). Owned by its ORBImpl. Registration adds a
// reference and removal drops it; a registered IOPRoot hears of thread ends
// meanwhile. Thread-safe: m_lock guards m_entries and is never held while a
// reference is dropped.
#pragma once

#include <cstddef>
#include <vector>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPString.h"

class ErrorInfo;
namespace CORBA {
class Object;
}

class CurrentHolder : public IOPRoot {
 public:
  CurrentHolder() = default;

  // The object registered under `name`, or nil. No reference is added: the
  // pointer is valid while the registration lasts (the POA Current's lasts
  // until the root POA is destroyed).
  [[nodiscard]] CORBA::Object* GetCurrent(const char* name);
  // The same with one reference added for the caller, taken under the lock,
  // so a concurrent RemoveCurrent cannot free it first.
  [[nodiscard]] CORBA::Object* DuplicateCurrent(const char* name);
  // Adds one reference to `current`. Null name or object, or a name already
  // registered: 98618, nothing changes.
  void RegisterCurrent(const char* name, CORBA::Object* current, ErrorInfo& err);
  // Drops the registration's reference. Null or unknown name: 98618.
  void RemoveCurrent(const char* name, ErrorInfo& err);

  [[nodiscard]] std::size_t GetCount();

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "CurrentHolder"; }

 private:
  ~CurrentHolder() override;

  struct Entry {
    IOPString name;
    CORBA::Object* current;  // one reference
    IOPRoot* root;           // the same object's IOPRoot part, or null
  };

  Entry* Find(const char* name) REQUIRES(m_lock);
  static void Drop(const Entry& entry);

  CriticalSection m_lock;
  std::vector<Entry> m_entries GUARDED_BY(m_lock);
};
