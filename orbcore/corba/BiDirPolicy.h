// Module BiDirPolicy of the CORBA mapping: the values of the bidirectional
// GIOP policy (BidirectionalPolicyImpl). Constants only.
#pragma once

#include "orbcore/corba/CORBATypes.h"

namespace BiDirPolicy {

using BidirectionalPolicyValue = CORBA::UShort;
inline constexpr BidirectionalPolicyValue NORMAL = 0;
inline constexpr BidirectionalPolicyValue BOTH = 1;
inline constexpr CORBA::PolicyType BIDIRECTIONAL_POLICY_TYPE = 37;

}  // namespace BiDirPolicy
