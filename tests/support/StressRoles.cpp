/*
 * Runs several groups of threads at once and polls their shared counters until each group has done
 * its minimum or time runs out. Roles are added first, since Run walks the role list without a
 * lock. Workers add to their role's atomic count while the calling thread checks the counts,
 * raises the stop flag and joins them all.
 */
#include "support/StressRoles.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

namespace test_support {

StressRoles::StressRoles(std::chrono::seconds deadline) : m_deadline(deadline) {}

StressRoles::~StressRoles() = default;

// Each Role is held by pointer, so its address, which the workers use, stays put as the vector
// grows. The number returned is its index.
std::size_t StressRoles::Add(std::string name, int threads, long at_least, Round round) {
  auto role = std::make_unique<Role>();
  role->name = std::move(name);
  role->threads = threads;
  role->at_least = at_least;
  role->round = std::move(round);
  m_roles.push_back(std::move(role));
  return m_roles.size() - 1;
}

bool StressRoles::AllDone() const {
  for (const std::unique_ptr<Role>& role : m_roles) {
    if (role->done.load() < role->at_least) return false;
  }
  return true;
}

// A role at 7 of 10 adds a line ending "7 of 10"; one at 10 or more adds nothing.
std::string StressRoles::Shortfall(bool also_met, const char* also_what) const {
  std::string text;
  for (const std::unique_ptr<Role>& role : m_roles) {
    const long done = role->done.load();
    if (done >= role->at_least) continue;
    text.append("\n  ").append(role->name).append(": ").append(std::to_string(done));
    text.append(" of ").append(std::to_string(role->at_least));
  }
  if (!also_met) text.append("\n  ").append(also_what).append(": not met");
  return text;
}

// Counts carry over from an earlier Run; only the stop flag is reset.
bool StressRoles::Run(const std::function<bool()>& also, const char* also_what) {
  int total = 0;
  for (const std::unique_ptr<Role>& role : m_roles) total += role->threads;
  m_stop.store(false);
  // Held back until all have started: the first threads made would
  // otherwise do much of their work before the last exist.
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(total));
  for (const std::unique_ptr<Role>& owned : m_roles) {
    Role* role = owned.get();
    for (int t = 0; t < role->threads; ++t) {
      threads.emplace_back([this, role, t, total, &started] {
        started.fetch_add(1);
        while (started.load() < total) std::this_thread::yield();
        // The flag is read only between rounds, so a round must return by itself for the join to
        // finish.
        for (int round = 0; !m_stop.load(); ++round) {
          const long did = role->round(t, round);
          if (did > 0) role->done.fetch_add(did);
        }
      });
    }
  }
  const auto until = std::chrono::steady_clock::now() + m_deadline;
  bool in_time = true;
  bool also_met = false;
  for (;;) {
    // Evaluated on the calling thread while the workers run, and before the deadline check, so
    // work finished by the last poll still passes.
    also_met = !also || also();
    if (also_met && AllDone()) break;
    if (std::chrono::steady_clock::now() >= until) {
      in_time = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  m_stop.store(true);
  for (std::thread& thread : threads) thread.join();
  if (!in_time) {
    ADD_FAILURE() << "stress roles still short of their work after " << m_deadline.count()
                  << " s:" << Shortfall(also_met, also_what);
  }
  return in_time;
}

long StressRoles::Done(std::size_t role) const { return m_roles.at(role)->done.load(); }

}  // namespace test_support
