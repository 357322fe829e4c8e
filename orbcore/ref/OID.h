// OID: an object id as the adapter layer keys its maps by: the octets, their
// length and a stable 32-bit hash of them (FNV-1a, computed once, so traces
// and bucket choices are the same in every run). Reference counted;
// immutable after construction, so any thread may read a shared OID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <new>

#include "orbcore/base/IOPRoot.h"

class OID : public IOPRoot {
 public:
  // The active object map holds millions: ids up to this many octets live
  // inside the object (one allocation in all).
  static constexpr std::uint32_t kInlineCapacity = 24;

  // adopt 1: the OID makes and owns a private copy of the octets; the
  // caller keeps (and frees) its own buffer. adopt 0: the OID refers to
  // the caller's octets, which must outlive it (look-ups only). A private
  // copy that cannot be allocated leaves an empty OID (IsValid() false).
  OID(const void* bytes, std::uint32_t length, int adopt);

  [[nodiscard]] std::uint32_t GetLength() const noexcept { return m_length; }
  [[nodiscard]] const std::uint8_t* GetBytes() const noexcept {
    return (m_flags & kInline) != 0 ? m_storage.inline_bytes : m_storage.bytes;
  }
  // A private copy (as adopt 1) built in `cell`, storage of sizeof(OID)
  // octets that an allocator of the caller's owns: the OID's end gives it
  // back through `release` instead of operator delete. The active object
  // map keeps its ids beside their entries this way. Null cell: null.
  using CellRelease = void (*)(void* cell) noexcept;
  [[nodiscard]] static OID* CreateInCell(void* cell, CellRelease release, const void* bytes,
                                         std::uint32_t length);
  // Frees an OID made either way (runs the destructor first).
  static void operator delete(OID* oid, std::destroying_delete_t) noexcept;

  // The FNV-1a hash of the octets.
  [[nodiscard]] std::uint32_t GetNumericId() const noexcept { return m_hash; }
  // False only when a private copy could not be allocated.
  [[nodiscard]] bool IsValid() const noexcept { return (m_flags & kFailed) == 0; }

  // Equal octets (the hash only short-cuts the comparison).
  [[nodiscard]] bool operator==(const OID& other) const noexcept;
  [[nodiscard]] bool Equals(const void* bytes, std::uint32_t length) const noexcept;

  // FNV-1a (32 bit) of any octets: the numeric id an OID of them has.
  [[nodiscard]] static std::uint32_t Hash(const void* bytes, std::uint32_t length) noexcept;

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "OID"; }

 private:
  ~OID() override;

  static constexpr std::uint8_t kInline = 1;  // octets in m_storage.inline_bytes
  static constexpr std::uint8_t kOwned = 2;   // m_storage.bytes is our heap copy
  static constexpr std::uint8_t kFailed = 4;  // the copy could not be allocated
  static constexpr std::uint8_t kInCell = 8;  // built by CreateInCell

  // The release of CreateInCell's cells: one allocator serves them all.
  static std::atomic<CellRelease> s_cell_release;

  // Placed first so that it fits in the base's tail padding.
  std::uint8_t m_flags = 0;
  std::uint32_t m_length = 0;
  std::uint32_t m_hash = 0;
  union Storage {
    const std::uint8_t* bytes;
    std::uint8_t inline_bytes[kInlineCapacity];
  } m_storage;
};
