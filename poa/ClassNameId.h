// The class id of a trace class name in instrument 0, looked up once per
// class and kept in that class's cache. Any thread: racing first lookups
// store the same value.
#pragma once

#include <atomic>

#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPTrace.h"

inline int CachedClassNameId(std::atomic<int>& cache, const char* class_name) {
  int id = cache.load(std::memory_order_relaxed);
  if (id == -1) {
    id = IOPTrace::GetClassId(IOPRoot::GetIOPInstrument(0), class_name);
    cache.store(id, std::memory_order_relaxed);
  }
  return id;
}
