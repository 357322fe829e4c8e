// CORBA::Current: the base of per-thread context objects (the POA Current).
#pragma once

#include "orbcore/corba/CORBAObject.h"

namespace CORBA {

// The name the POA Current is registered under in the ORB's Current registry.
inline constexpr const char* POACURRENT_INITNAME = "POACurrent";

class Current;
using Current_ptr = Current*;

class Current : public Object {
 public:
  static Current_ptr _duplicate(Current_ptr c) {
    if (c != nullptr) c->KAJ__AddRef();
    return c;
  }
  static Current_ptr _nil() { return nullptr; }

 protected:
  Current() = default;
  ~Current() override;
};

}  // namespace CORBA
