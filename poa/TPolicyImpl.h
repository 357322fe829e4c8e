// TPolicyImpl: the body shared by the nine POA policy implementations. A
// policy is immutable (its value is fixed at construction) and counted by
// its IOPRoot part alone: the policy slots and CORBA::Object's count both
// forward there. The factory's caller owns the first reference; any thread
// may read and count a policy.
#pragma once

#include <new>
#include <utility>

#include "PortableServer/PortableServer.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"

// Derived names its trace label in kTraceLabel; Interface is the exported
// policy interface; Kind is the code by which the POA recognises it.
template <typename Derived, typename Interface, CORBA::ULong Kind>
class TPolicyImpl : public Interface, public IOPRoot {
 public:
  static constexpr CORBA::ULong kKind = Kind;
  using Value = decltype(std::declval<Interface&>().value());

  // A new policy with one reference for the caller; the system exception
  // for status 98364 when it cannot be allocated.
  static Derived* Create(CORBA::ULong value) {
    Derived* policy = new (std::nothrow) Derived(value);
    if (policy == nullptr) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kNoMemory);
    return policy;
  }

  // p as this implementation when its kind code is Kind, else null. The
  // kind decides; the cast check keeps a foreign policy class that reports
  // the same code from being taken for this one.
  static Derived* narrow(CORBA::Policy* p) {
    if (p == nullptr || p->GetPolicyKind() != Kind) return nullptr;
    return dynamic_cast<Derived*>(p);
  }

  CORBA::Policy* DuplicateReference() override {
    AddReference();
    return this;
  }
  void ReleaseReference() override { Release(); }
  void KAJ__AddRef() override { AddReference(); }
  void KAJ__Release() override { Release(); }
  CORBA::ULong GetPolicyKind() override { return Kind; }
  Value value() override { return static_cast<Value>(m_value); }

  void TraceState(unsigned long indent) override {
    if (!IsTraceOn()) return;
    TraceBlock block;
    IOPTrace::Line(indent, Derived::kTraceLabel);
    IOPTrace::Line(indent + 1, "value = ", m_value);
    IOPRoot::TraceState(indent + 1);
  }

 protected:
  explicit TPolicyImpl(CORBA::ULong value) : m_value(value) {}
  ~TPolicyImpl() override = default;

 private:
  const CORBA::ULong m_value;
};
