#include "adapter/ActiveObject.h"

#include "adapter/ActiveObjectPool.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/corba/KAJServantBase.h"
#include "orbcore/ref/OID.h"

// An entry, its OID and its share of the index stay under 120 bytes only
// while the entry fills exactly one pool cell.
static_assert(sizeof(void*) != 8 || sizeof(ActiveObject) == ActiveObjectPool::kCellBytes,
              "ActiveObject must fill one pool cell");
static_assert(sizeof(ActiveObject) <= ActiveObjectPool::kCellBytes);

ActiveObject::ActiveObject(OID* oid, KAJ::ServantBase* servant, ErrorInfo& err, bool counted)
    : m_counted(counted ? 1 : 0),
      m_servant(servant), m_oid(IOPRef<OID>::Share(oid)) {
  if (!m_oid || m_servant == nullptr) err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
}

ActiveObject::~ActiveObject() = default;

void* ActiveObject::operator new(std::size_t size) noexcept {
  return size <= ActiveObjectPool::kCellBytes ? ActiveObjectPool::Allocate() : nullptr;
}

void* ActiveObject::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size);
}

void ActiveObject::operator delete(void* cell) noexcept { ActiveObjectPool::Free(cell); }

void ActiveObject::operator delete(void* cell, const std::nothrow_t&) noexcept {
  ActiveObjectPool::Free(cell);
}

void ActiveObject::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "ActiveObject");
  if (m_oid) IOPTrace::Line(indent + 1, "OID id = ", m_oid->GetNumericId());
  if (m_servant != nullptr) IOPTrace::Line(indent + 1, "Servant id = ", m_servant->KAJ__id());
  IOPRoot::TraceState(indent + 1);
}
