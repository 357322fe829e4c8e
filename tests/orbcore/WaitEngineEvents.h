// Events the wait engine tests wait for: a value reaching a target, and a
// unit of work taken from a shared count (the consumer side of a queue).
#pragma once

#include <atomic>

#include "orbcore/event/Event.h"

namespace engine_test {

// Met once `value` reaches `target`.
class AtLeast : public Event {
 public:
  AtLeast(const std::atomic<int>& value, int target) : m_value(value), m_target(target) {}
  int Evaluate() override { return m_value.load() >= m_target ? kSatisfied : kWait; }
  void Notify(int result) override { m_notified = result; }
  int m_notified = -1;

 private:
  const std::atomic<int>& m_value;
  const int m_target;
};

// Takes one token when there is one: the consumer side of a queue.
class TakeToken : public Event {
 public:
  explicit TakeToken(std::atomic<int>& tokens) : m_tokens(tokens) {}
  int Evaluate() override {
    int n = m_tokens.load();
    while (n > 0) {
      if (m_tokens.compare_exchange_weak(n, n - 1)) return kSatisfied;
    }
    return kWait;
  }
  void Notify(int) override {}

 private:
  std::atomic<int>& m_tokens;
};

}  // namespace engine_test
