/*
 * Gives objects an atomic reference count; the release that takes it to zero deletes the object,
 * which then releases its m_objref_root.
 */
#include "orbcore/CORBAObject.h"

#include "orbcore/IOPRoot.h"

namespace CORBA {

Object::Object() = default;

Object::~Object() {
  if (m_objref_root != nullptr) m_objref_root->Release();
}

void Object::KAJ__AddRef() { m_ref_count.fetch_add(1, std::memory_order_relaxed); }

void Object::KAJ__Release() {
  if (m_ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

_var::~_var() = default;

}  // namespace CORBA
