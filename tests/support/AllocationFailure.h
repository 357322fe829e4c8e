// Makes one allocation on the calling thread fail, so that tests can walk
// every allocation an operation makes and check how each failure is told.
// The test binary that links AllocationFailure.cpp replaces the global
// operator new (throwing and nothrow forms) with one that consults a
// per-thread countdown; other threads and disarmed code allocate as usual.
#pragma once

#include <cstdint>

class AllocationFailure {
 public:
  // The allocation after `skip` successful ones fails (a throwing new
  // throws std::bad_alloc, a nothrow new returns null); the others succeed.
  explicit AllocationFailure(long skip) noexcept;
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;

  // Whether the armed allocation was reached (and failed).
  [[nodiscard]] bool Fired() const noexcept;
};

// Runs `op` (which returns a status, 0 for success) once for every
// allocation it makes, failing that one allocation; the runs stop at the
// first that reaches no armed allocation. Returns the number of failing
// runs and calls `check(skip, status)` for each of them, outside the
// armed region so that it may allocate (test assertions do).
template <typename Op, typename Check>
long ForEachAllocationFailure(Op op, Check check, long limit = 100000) {
  long runs = 0;
  for (long skip = 0; skip < limit; ++skip) {
    std::uint32_t status = 0;
    bool fired = false;
    {
      AllocationFailure armed(skip);
      status = op();
      fired = armed.Fired();
    }
    if (!fired) break;
    ++runs;
    check(skip, status);
  }
  return runs;
}
