// ExpirationPolicy: what an object key records about when it stops being
// honoured: a kind (1: bound to one adapter incarnation) and two recorded
// 32-bit values (for kind 1, the incarnation's IopId numbers). Reference
// counted; shared by a key and its copies. Filled by its creator before it
// is shared, then only read, so it needs no lock.
#pragma once

#include <cstdint>

#include "orbcore/base/IOPRoot.h"

class ExpirationPolicy : public IOPRoot {
 public:
  // Kind 1: the key is valid only for the adapter incarnation recorded.
  static constexpr std::uint32_t kIncarnation = 1;

  ExpirationPolicy() noexcept = default;

  [[nodiscard]] std::uint32_t GetKind() const noexcept { return m_kind; }
  void SetKind(std::uint32_t kind) noexcept { m_kind = kind; }
  [[nodiscard]] std::uint32_t GetFirstValue() const noexcept { return m_first_value; }
  void SetFirstValue(std::uint32_t value) noexcept { m_first_value = value; }
  [[nodiscard]] std::uint32_t GetSecondValue() const noexcept { return m_second_value; }
  void SetSecondValue(std::uint32_t value) noexcept { m_second_value = value; }

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "ExpirationPolicy"; }

 private:
  ~ExpirationPolicy() override = default;

  std::uint32_t m_kind = 0;
  std::uint32_t m_first_value = 0;
  std::uint32_t m_second_value = 0;
};
