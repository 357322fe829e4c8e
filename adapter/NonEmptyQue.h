// NonEmptyQue: the condition the adapter manager's request loop waits for
// in the ORB's wait engine: some root adapter has requests, or shutdown was
// requested. Made with new by the waiting thread for one wait and deleted
// right after it; the manager is not counted (the waiter holds it).
#pragma once

#include <cstdint>

#include "orbcore/event/Event.h"

class ErrorInfo;
class OAManager;

class NonEmptyQue : public Event {
 public:
  // A null manager sets 98618 (the event then evaluates to 1).
  NonEmptyQue(bool check_queues, OAManager* manager, ErrorInfo& err);
  ~NonEmptyQue() override;

  // 0 keep waiting, 1 the check failed (or no manager), 2 requests are
  // there, no check was wanted, or shutdown was requested.
  int Evaluate() override;
  void Notify(int result) override;

 private:
  std::uint8_t m_check_queues = 0;
  OAManager* m_manager = nullptr;
};
