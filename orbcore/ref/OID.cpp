/*
 * Holds an object id's octets inside the object, in an owned heap copy or by reference to the
 * caller's buffer, and records which in m_flags. GetBytes, the destructor and the trace go by
 * those flags. The constructor fixes the hash, which equality tests before it compares octets. An
 * id built in a cell carries one more flag, by which operator delete hands the storage back to the
 * registered release function.
 */
#include "orbcore/ref/OID.h"

#include <cstring>
#include <new>

#include "orbcore/base/IOPTrace.h"

// Object, length, hash and up to 24 inline octets: 48 bytes on LP64.
static_assert(sizeof(void*) != 8 || sizeof(OID) <= 48,
              "OID grew: the active object map holds millions");

OID::OID(const void* bytes, std::uint32_t length, int adopt) {
  if (bytes == nullptr) length = 0;
  m_storage.bytes = nullptr;
  if (adopt != 1) {
    m_storage.bytes = static_cast<const std::uint8_t*>(bytes);
    m_length = length;
  } else if (length <= kInlineCapacity) {
    m_flags = kInline;
    if (length > 0) std::memcpy(m_storage.inline_bytes, bytes, length);
    m_length = length;
  } else if (auto* copy = new (std::nothrow) std::uint8_t[length]) {
    std::memcpy(copy, bytes, length);
    m_storage.bytes = copy;
    m_flags = kOwned;
    m_length = length;
  } else {
    m_flags = kFailed;
  }
  // Flags and length must be final here, because GetBytes chooses the storage by kInline. After a
  // failed copy the length is still 0, so the hash is 2166136261, that of no octets.
  m_hash = Hash(GetBytes(), m_length);
}

std::atomic<OID::CellRelease> OID::s_cell_release{nullptr};

OID* OID::CreateInCell(void* cell, CellRelease release, const void* bytes, std::uint32_t length) {
  if (cell == nullptr || release == nullptr) return nullptr;
  s_cell_release.store(release, std::memory_order_release);
  OID* oid = ::new (cell) OID(bytes, length, 1);
  oid->m_flags |= kInCell;
  return oid;
}

void OID::operator delete(OID* oid, std::destroying_delete_t) noexcept {
  // Read before the destructor runs, since no member may be read once the object's lifetime has
  // ended.
  const bool in_cell = (oid->m_flags & kInCell) != 0;
  oid->OID::~OID();
  if (in_cell) {
    s_cell_release.load(std::memory_order_acquire)(oid);
  } else {
    ::operator delete(static_cast<void*>(oid));
  }
}

OID::~OID() {
  if ((m_flags & kOwned) != 0) delete[] m_storage.bytes;
}

std::uint32_t OID::Hash(const void* bytes, std::uint32_t length) noexcept {
  std::uint32_t h = 2166136261u;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::uint32_t i = 0; i < length; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

bool OID::operator==(const OID& other) const noexcept {
  if (this == &other) return true;
  if (m_length != other.m_length || m_hash != other.m_hash) return false;
  return m_length == 0 || std::memcmp(GetBytes(), other.GetBytes(), m_length) == 0;
}

bool OID::Equals(const void* bytes, std::uint32_t length) const noexcept {
  if (length != m_length) return false;
  return length == 0 || (bytes != nullptr && std::memcmp(GetBytes(), bytes, length) == 0);
}

void OID::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "OID:");
  IOPTrace::Line(indent + 1, "value = length ", m_length, " id ", m_hash,
                 (m_flags & kFailed) != 0 ? " (copy failed)" : "");
  IOPRoot::TraceState(indent + 1);
}
