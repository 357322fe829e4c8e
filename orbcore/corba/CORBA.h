// The CORBA namespace of the classic C++ mapping, in one include.
#pragma once

#include "orbcore/corba/CORBACurrent.h"
#include "orbcore/corba/CORBAEnvironment.h"
#include "orbcore/corba/CORBAException.h"
#include "orbcore/corba/CORBAObject.h"
#include "orbcore/corba/CORBAPolicy.h"
#include "orbcore/corba/CORBAString.h"
#include "orbcore/corba/CORBATypes.h"
#include "orbcore/corba/CORBAValueBase.h"
