/*
 * Keeps named Current objects in a list that is searched from the front under m_lock. Registering
 * takes one reference and enters the object's IOPRoot part with the ThreadExitNotifier; Drop
 * undoes both, whether called from RemoveCurrent or from the destructor. GetCurrent lends its
 * pointer, while DuplicateCurrent gives the caller a reference of its own.
 */
#include "orbcore/orb/CurrentHolder.h"

#include <utility>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/ThreadExitNotifier.h"
#include "orbcore/corba/CORBAObject.h"

CurrentHolder::~CurrentHolder() {
  for (const Entry& entry : m_entries) Drop(entry);
}

CurrentHolder::Entry* CurrentHolder::Find(const char* name) {
  for (Entry& entry : m_entries) {
    if (entry.name.Equals(name)) return &entry;
  }
  return nullptr;
}

void CurrentHolder::Drop(const Entry& entry) {
  // Unregistering comes first: the release may free the object that root points into.
  ThreadExitNotifier::Instance().Unregister(entry.root);
  CORBA::release(entry.current);
}

CORBA::Object* CurrentHolder::GetCurrent(const char* name) {
  if (name == nullptr) return nullptr;
  CriticalSectionGuard guard(m_lock);
  Entry* entry = Find(name);
  return entry != nullptr ? entry->current : nullptr;
}

CORBA::Object* CurrentHolder::DuplicateCurrent(const char* name) {
  if (name == nullptr) return nullptr;
  CriticalSectionGuard guard(m_lock);
  Entry* entry = Find(name);
  return entry != nullptr ? CORBA::Object::_duplicate(entry->current) : nullptr;
}

void CurrentHolder::RegisterCurrent(const char* name, CORBA::Object* current, ErrorInfo& err) {
  if (name == nullptr || current == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // The IOPRoot part of a Current from the POA library is found by a cross
  // cast; a Current without one keeps no per-thread state to drop.
  Entry entry{IOPString(name), current, dynamic_cast<IOPRoot*>(current)};
  // The given name was not null, so a null copy means there was no memory for it.
  if (entry.name.IsNull()) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  {
    CriticalSectionGuard guard(m_lock);
    if (Find(name) != nullptr) {
      err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
      return;
    }
    // Read now, because the next line moves entry away.
    IOPRoot* root = entry.root;
    m_entries.push_back(std::move(entry));
    // The entry and its reference appear under one hold of the lock, so a RemoveCurrent cannot
    // drop a reference that has not been added yet.
    CORBA::Object::_duplicate(current);
    // Under m_lock, so that a RemoveCurrent racing with us unregisters
    // after this registration, never before it.
    ThreadExitNotifier::Instance().Register(root);
  }
}

void CurrentHolder::RemoveCurrent(const char* name, ErrorInfo& err) {
  if (name == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // Filled under the lock but dropped after it, since the release may run the object's destructor,
  // and that must not find m_lock held.
  Entry removed{};
  {
    CriticalSectionGuard guard(m_lock);
    Entry* entry = Find(name);
    if (entry == nullptr) {
      err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
      return;
    }
    removed = std::move(*entry);
    // Find returned a pointer into the vector's storage, so its distance from data() is the index:
    // the third entry gives begin() + 2.
    m_entries.erase(m_entries.begin() + (entry - m_entries.data()));
  }
  Drop(removed);
}

std::size_t CurrentHolder::GetCount() {
  CriticalSectionGuard guard(m_lock);
  return m_entries.size();
}

void CurrentHolder::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "CurrentHolder:");
  CriticalSectionGuard guard(m_lock);
  for (const Entry& entry : m_entries) IOPTrace::Line(indent + 1, "name = ", entry.name.Get());
  IOPRoot::TraceState(indent + 1);
}
