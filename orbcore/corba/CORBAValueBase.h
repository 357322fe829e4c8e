// CORBA::ValueBase: the base of value types. Counting is left to the value
// classes (and to the servant bases that are also values).
#pragma once

#include "orbcore/corba/CORBATypes.h"

namespace CORBA {

class ValueBase {
 public:
  virtual ValueBase* _add_ref() = 0;
  virtual void _remove_ref() = 0;
  virtual ValueBase* _copy_value() = 0;
  virtual ULong _refcount_value() { return 1; }

 protected:
  ValueBase() = default;
  ValueBase(const ValueBase&) = default;
  ValueBase& operator=(const ValueBase&) = default;
  virtual ~ValueBase();
};

}  // namespace CORBA
