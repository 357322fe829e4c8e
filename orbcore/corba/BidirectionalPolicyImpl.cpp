#include "orbcore/corba/BidirectionalPolicyImpl.h"

BidirectionalPolicyImpl::BidirectionalPolicyImpl(BiDirPolicy::BidirectionalPolicyValue value)
    : m_value(value) {
  KAJ__SetObjectType("BidirectionalPolicy");
}

BidirectionalPolicyImpl::~BidirectionalPolicyImpl() = default;

BidirectionalPolicyImpl* BidirectionalPolicyImpl::narrow(CORBA::Policy* policy) {
  // The kind code alone is not proof: another class may claim kind 5.
  return dynamic_cast<BidirectionalPolicyImpl*>(policy);
}
