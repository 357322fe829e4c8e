// The CORBA namespace of the classic C++ mapping, in one include.
#pragma once

#include "orbcore/CORBACurrent.h"
#include "orbcore/CORBAEnvironment.h"
#include "orbcore/CORBAException.h"
#include "orbcore/CORBAObject.h"
#include "orbcore/CORBAPolicy.h"
#include "orbcore/CORBAString.h"
#include "orbcore/CORBATypes.h"
#include "orbcore/CORBAValueBase.h"
