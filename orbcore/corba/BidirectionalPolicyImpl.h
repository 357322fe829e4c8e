// The bidirectional GIOP policy (kind code 5, policy type 37): whether the
// ORB may use a client's connection for requests back to it. Counted
// through CORBA::Object; its value is fixed at construction, so any thread
// may read it.
#pragma once

#include "orbcore/corba/BiDirPolicy.h"
#include "orbcore/corba/CORBAPolicy.h"

class BidirectionalPolicyImpl : public CORBA::Policy {
 public:
  static constexpr CORBA::ULong kKind = 5;

  explicit BidirectionalPolicyImpl(BiDirPolicy::BidirectionalPolicyValue value);

  BiDirPolicy::BidirectionalPolicyValue value() const { return m_value; }
  CORBA::ULong GetPolicyKind() override { return kKind; }

  // The policy as a BidirectionalPolicyImpl, or null when it is another
  // policy (or null). No reference is added.
  static BidirectionalPolicyImpl* narrow(CORBA::Policy* policy);

 protected:
  ~BidirectionalPolicyImpl() override;

 private:
  const BiDirPolicy::BidirectionalPolicyValue m_value;
};
