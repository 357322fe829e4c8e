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
    : m_upcalls(counted ? kCounted : 0), m_servant(servant), m_oid(IOPRef<OID>::Share(oid)) {
  if (!m_oid || m_servant == nullptr) err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
}

ActiveObject::~ActiveObject() = default;

// The count and the marks share one word, so each step is one
// compare-exchange: no upcall begins once the entry is retired, and the
// finish is claimed by exactly one of the retiring thread and the thread
// that ends the last upcall.
bool ActiveObject::BeginUpcall() noexcept {
  std::uint16_t word = m_upcalls.load(std::memory_order_relaxed);
  do {
    if ((word & kRetired) != 0 || (word & kCountMask) == kCountMask) return false;
  } while (!m_upcalls.compare_exchange_weak(word, static_cast<std::uint16_t>(word + 1),
                                            std::memory_order_acquire, std::memory_order_relaxed));
  return true;
}

bool ActiveObject::EndUpcall() noexcept {
  std::uint16_t word = m_upcalls.load(std::memory_order_relaxed);
  std::uint16_t next = 0;
  bool finish = false;
  do {
    next = static_cast<std::uint16_t>(word - 1);
    finish = (next & kCountMask) == 0 && (next & kRetired) != 0 && (next & kFinishClaimed) == 0;
    if (finish) next = static_cast<std::uint16_t>(next | kFinishClaimed);
  } while (!m_upcalls.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
  return finish;
}

bool ActiveObject::Retire(bool cleanup_in_progress) noexcept {
  std::uint16_t word = m_upcalls.load(std::memory_order_relaxed);
  std::uint16_t next = 0;
  bool finish = false;
  do {
    if ((word & kRetired) != 0) return false;
    next = static_cast<std::uint16_t>(word | kRetired | (cleanup_in_progress ? kCleanup : 0));
    finish = (word & kCountMask) == 0;
    if (finish) next = static_cast<std::uint16_t>(next | kFinishClaimed);
  } while (!m_upcalls.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
  return finish;
}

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
