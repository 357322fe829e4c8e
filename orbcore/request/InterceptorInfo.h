// InterceptorInfo: looks up one entry (name, category, entry function) of the
// process-wide registry of named infrastructure interceptors and calls it.
// The registry is guarded by one process-wide lock, never held while an entry
// function runs; an InterceptorInfo itself is a value used by one thread.
#pragma once

#include "orbcore/base/IOPString.h"

class ErrorInfo;
class IOPRoot;
class ORBImpl;

class InterceptorInfo {
 public:
  // For example the notifier ("Notifiers", "Infrastructure") that an
  // adapter manager keeps.
  // Makes the entry's object for the asker described by `identification`
  // (for notifiers a NotifierIdentificationImpl*). Returns the new object
  // with one reference for the caller, or null with a status in err; null
  // without a status means "none for this asker".
  using EntryFunction = IOPRoot* (*)(ORBImpl* orb, void* identification, ErrorInfo& err);

  // The looked-up entry: its function, and the object its call made (one
  // reference, held by this InterceptorInfo).
  struct Record {
    EntryFunction entry = nullptr;
    IOPRoot* object = nullptr;
  };

  // Adds an entry; a (name, category) already registered is replaced. Null
  // name, category or function: 98618; out of memory: 98364.
  [[nodiscard]] static bool Register(const char* name, const char* category, EntryFunction entry,
                                     ErrorInfo& err);
  // Removes an entry; false when there was none.
  static bool Unregister(const char* name, const char* category);

  InterceptorInfo() = default;
  InterceptorInfo(const InterceptorInfo&) = delete;
  InterceptorInfo& operator=(const InterceptorInfo&) = delete;
  ~InterceptorInfo();

  // Finds the entry (name, category) for `orb`. False without a status when
  // none is registered; null orb, name or category: 98618. `reserved` must
  // be null (98618 otherwise).
  [[nodiscard]] bool Initialize(ORBImpl* orb, const char* name, const char* category,
                                void* reserved, ErrorInfo& err);
  // Calls the entry function; the object it makes becomes the record's
  // object (replacing and releasing an earlier one). Before a successful
  // Initialize: 98426.
  void CallEntry(ORBImpl* orb, void* identification, ErrorInfo& err);

  [[nodiscard]] const Record& GetRecord() const noexcept { return m_record; }
  // Borrowed; add a reference to keep it.
  [[nodiscard]] IOPRoot* GetObject() const noexcept { return m_record.object; }
  [[nodiscard]] const char* GetName() const noexcept { return m_name.Get(); }

 private:
  Record m_record;
  IOPString m_name;
  ORBImpl* m_orb = nullptr;
};
