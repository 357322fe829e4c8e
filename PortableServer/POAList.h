// PortableServer::POAList, the sequence<POA> that POA::the_children returns,
// and POAList_var. Each element owns one POA reference (or nil); a copy
// duplicates them. A plain value: not shared between threads.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

#include <memory>
#include <vector>

class PortableServer::POAList {
 public:
  POAList() = default;
  explicit POAList(CORBA::ULong max) { m_items.reserve(max); }
  POAList(const POAList& other);
  POAList& operator=(const POAList& other);
  ~POAList();

  CORBA::ULong length() const { return static_cast<CORBA::ULong>(m_items.size()); }
  // New elements are nil; dropped ones release their references.
  void length(CORBA::ULong n);
  // Assigning a POA* to the element adopts it (as POA_var does).
  POA_var& operator[](CORBA::ULong i) { return *m_items[i]; }
  POA* operator[](CORBA::ULong i) const { return m_items[i]->in(); }

 private:
  // Held by pointer: POA_var is neither copyable nor movable.
  std::vector<std::unique_ptr<POA_var>> m_items;
};

// Owns one POAList (or nothing).
class PortableServer::POAList_var {
 public:
  POAList_var() = default;
  POAList_var(POAList* adopted) : m_ptr(adopted) {}
  POAList_var(const POAList_var&) = delete;
  POAList_var& operator=(const POAList_var&) = delete;
  ~POAList_var() { delete m_ptr; }

  POAList_var& operator=(POAList* adopted) {
    if (adopted != m_ptr) {
      delete m_ptr;
      m_ptr = adopted;
    }
    return *this;
  }

  POAList* in() const { return m_ptr; }
  POAList* operator->() const { return m_ptr; }
  POA_var& operator[](CORBA::ULong i) { return (*m_ptr)[i]; }
  // Ownership passes to the caller.
  POAList* _retn() {
    POAList* p = m_ptr;
    m_ptr = nullptr;
    return p;
  }

 private:
  POAList* m_ptr = nullptr;
};
