/*
 * Construction pushes and destruction pops a per-thread chain of running dispatches, which the
 * queries search from newest to oldest.
 */
#include "poa/POAUpcallFrame.h"

#include "poa/POAImpl.h"

namespace {
thread_local POAUpcallFrame* t_innermost = nullptr;
}  // namespace

POAUpcallFrame::POAUpcallFrame(POAImpl* poa) noexcept : m_poa(poa), m_outer(t_innermost) {
  t_innermost = this;
}

// Frames must end in reverse order of construction, as scoped locals do even when an exception
// unwinds.
POAUpcallFrame::~POAUpcallFrame() { t_innermost = m_outer; }

bool POAUpcallFrame::IsInAnyUpcall() noexcept { return t_innermost != nullptr; }

bool POAUpcallFrame::IsInUpcallOf(const POAImpl* poa) noexcept {
  // If A's upcall dispatches B on this thread, the walk meets B, then A: both answer true.
  for (const POAUpcallFrame* f = t_innermost; f != nullptr; f = f->m_outer) {
    if (f->m_poa == poa) return true;
  }
  return false;
}

bool POAUpcallFrame::IsInUpcallOfManager(const POAManagerImpl* manager) noexcept {
  // A POA's manager is fixed at construction, and a framed POA is alive.
  for (const POAUpcallFrame* f = t_innermost; f != nullptr; f = f->m_outer) {
    if (f->m_poa->GetPOAManagerImpl() == manager) return true;
  }
  return false;
}
