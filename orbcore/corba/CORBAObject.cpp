/*
 * Counts references to an object, which is born with one and deleted on the last release.
 */
#include "orbcore/corba/CORBAObject.h"

namespace CORBA {

Object::Object() = default;

Object::~Object() {
  if (m_objref_release != nullptr) m_objref_release(m_objref);
}

void Object::KAJ__AddRef() { m_ref_count.fetch_add(1, std::memory_order_relaxed); }

void Object::KAJ__Release() {
  // Acquire-release makes the other holders' earlier writes visible to the destructor.
  if (m_ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

_var::~_var() = default;

}  // namespace CORBA
