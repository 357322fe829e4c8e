// The roles of a stress test (dispatchers, destroyers, a manager that
// switches, ...) run together until each has done its work a given number
// of times. A role's threads repeat its round, and no thread stops while any
// role is still short of its count: however the machine schedules them,
// every role's work overlaps the others' and none is skipped. (A role that
// ran only until another finished might not run at all on a loaded
// machine.) A generous deadline bounds the run; a role still short then
// fails the test with its name and count instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class StressRoles {
 public:
  // One round of one of a role's threads: `thread` numbers the role's
  // threads from 0, `round` this thread's rounds from 0. Returns how many
  // times the round did the role's work: 0 when it found none to do (a
  // destroyer that found nothing to destroy), more for a round that does
  // several units at once.
  using Round = std::function<long(int thread, int round)>;

  explicit StressRoles(std::chrono::seconds deadline = std::chrono::seconds(60));
  ~StressRoles();
  StressRoles(const StressRoles&) = delete;
  StressRoles& operator=(const StressRoles&) = delete;

  // A role of `threads` threads, done once its rounds together have done
  // its work `at_least` times. Returns the role's number for Done.
  std::size_t Add(std::string name, int threads, long at_least, Round round);

  // Starts every role's threads together and returns once every role is
  // done and `also` (when given) holds, or when the deadline has passed;
  // every thread has ended either way. False on the deadline, after a
  // failure that names what was still short (`also_what` says what `also`
  // waits for).
  bool Run(const std::function<bool()>& also = nullptr,
           const char* also_what = "the test's own condition");

  // How many times role `role` did its work.
  long Done(std::size_t role) const;

 private:
  struct Role {
    std::string name;
    int threads;
    long at_least;
    Round round;
    std::atomic<long> done{0};
  };
  bool AllDone() const;
  std::string Shortfall(bool also_met, const char* also_what) const;

  const std::chrono::seconds m_deadline;
  std::vector<std::unique_ptr<Role>> m_roles;
  std::atomic<bool> m_stop{false};
};

}  // namespace test_support
