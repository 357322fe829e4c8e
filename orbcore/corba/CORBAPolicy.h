// CORBA::Policy and PolicyList. Policies count references through their own
// DuplicateReference / ReleaseReference slots; a PolicyList element owns one
// reference to its policy, so `pl[0] = poa->create_thread_policy(...)` adopts.
#pragma once

#include <cstddef>
#include <vector>

#include "orbcore/corba/CORBAObject.h"

namespace CORBA {

class Policy;
using Policy_ptr = Policy*;

class Policy : public Object {
 public:
  // Slots in this order: DuplicateReference, ReleaseReference, policy_type,
  // GetPolicyKind, destructor.
  virtual Policy_ptr DuplicateReference();
  virtual void ReleaseReference();
  // The standard policy type number for the seven standard POA policies and
  // the bidirectional policy; the kind code for the others.
  virtual PolicyType policy_type();
  virtual ULong GetPolicyKind() = 0;

  static Policy_ptr _duplicate(Policy_ptr p) { return p != nullptr ? p->DuplicateReference() : nullptr; }

  // The standard operations on a policy object. Policies here are local and
  // immutable: copy shares the object, and destroy leaves it to the last
  // reference (so `pl[i]->destroy()` after create_POA is harmless).
  Policy_ptr copy() { return DuplicateReference(); }
  void destroy() {}
  static Policy_ptr _nil() { return nullptr; }

  // The policy type number of a kind code (see policy_type).
  static PolicyType PolicyTypeOfKind(ULong kind) noexcept;

 protected:
  Policy() = default;
  ~Policy() override;
};

inline void release(Policy_ptr p) {
  if (p != nullptr) p->ReleaseReference();
}

// Owns one policy reference (or nothing).
class Policy_var : public _var {
 public:
  Policy_var() = default;
  Policy_var(Policy_ptr adopted) : m_ptr(adopted) {}
  Policy_var(const Policy_var& other) : m_ptr(Policy::_duplicate(other.m_ptr)) {}
  Policy_var(Policy_var&& other) noexcept : m_ptr(other._retn()) {}
  ~Policy_var() override { release(m_ptr); }

  Policy_var& operator=(Policy_ptr adopted) {
    if (adopted != m_ptr) {
      release(m_ptr);
      m_ptr = adopted;
    }
    return *this;
  }
  Policy_var& operator=(const Policy_var& other) {
    if (this != &other && other.m_ptr != m_ptr) {
      Policy_ptr dup = Policy::_duplicate(other.m_ptr);
      release(m_ptr);
      m_ptr = dup;
    }
    return *this;
  }
  Policy_var& operator=(Policy_var&& other) noexcept {
    if (this != &other) *this = other._retn();
    return *this;
  }

  operator Policy_ptr() const { return m_ptr; }
  Policy_ptr operator->() const { return m_ptr; }
  Policy_ptr in() const { return m_ptr; }
  Policy_ptr _retn() {
    Policy_ptr p = m_ptr;
    m_ptr = nullptr;
    return p;
  }

 private:
  Policy_ptr m_ptr = nullptr;
};

// sequence<Policy>: elements own their policies.
class PolicyList {
 public:
  PolicyList() = default;
  explicit PolicyList(ULong max) { m_items.reserve(max); }
  PolicyList(const PolicyList&) = default;
  PolicyList& operator=(const PolicyList&) = default;

  ULong length() const { return static_cast<ULong>(m_items.size()); }
  void length(ULong n) { m_items.resize(n); }
  Policy_var& operator[](ULong i) { return m_items[i]; }
  Policy_ptr operator[](ULong i) const { return m_items[i]; }

 private:
  std::vector<Policy_var> m_items;
};

}  // namespace CORBA
