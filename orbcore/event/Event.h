// A condition that a thread waits for in the ORB's wait engine (requests
// queued, a reply arrived, ...). Made with new by the waiter for one wait and
// deleted through its virtual destructor after it. The engine calls
// Evaluate after every wake-up, from the waiting thread and without any lock
// of its own, so Evaluate may take the locks of what it looks at.
#pragma once

class ErrorInfo;

class Event {
 public:
  // Results of Evaluate.
  static constexpr int kWait = 0;
  static constexpr int kFailed = 1;
  static constexpr int kSatisfied = 2;

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  virtual ~Event();  // slot 0
  // 0 keep waiting, 1 the condition cannot be met any more, 2 met.
  virtual int Evaluate() = 0;  // slot 1
  // Told once, when the wait ends, with the last result of Evaluate (0 when
  // the wait ended because the ORB shut down).
  virtual void Notify(int result) = 0;  // slot 2
  // The wait failed (Evaluate gave 1): say why in err. This default sets
  // 98426 when err holds no status yet, so a failure is never silent.
  virtual void ValidateStateAfterError(ErrorInfo& err);  // slot 3
};
