#include "orbcore/corba/CORBAPolicy.h"

namespace CORBA {

Policy::~Policy() = default;

Policy_ptr Policy::DuplicateReference() {
  KAJ__AddRef();
  return this;
}

void Policy::ReleaseReference() { KAJ__Release(); }

PolicyType Policy::policy_type() { return PolicyTypeOfKind(GetPolicyKind()); }

PolicyType Policy::PolicyTypeOfKind(ULong kind) noexcept {
  // Kinds 1000..1006 are the seven standard POA policies, THREAD_POLICY_ID
  // (16) to REQUEST_PROCESSING_POLICY_ID (22); kind 5 is bidirectional GIOP
  // (BIDIRECTIONAL_POLICY_TYPE, 37).
  if (kind >= 1000 && kind <= 1006) return 16 + (kind - 1000);
  if (kind == 5) return 37;
  return kind;
}

}  // namespace CORBA
