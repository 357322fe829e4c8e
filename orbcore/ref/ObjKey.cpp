/*
 * Keeps a key as a copy of its octets and recognises this ORB's header at their start. The
 * DetermineType forms all end in the one on raw octets, which relies on HasKeyHeader for its
 * bounds. Format code and flag are only reported; callers decide which values they accept.
 */
#include "orbcore/ref/ObjKey.h"

#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"

ObjKey::ObjKey(const void* bytes, std::size_t length, ErrorInfo& err) {
  if (!m_encapsulation.Assign(bytes, length)) err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
}

void ObjKey::Encode(ErrorInfo&) {}

void ObjKey::Initialize(ErrorInfo&) {}

bool ObjKey::HasKeyHeader(const std::uint8_t* bytes, std::size_t length) noexcept {
  // The length is tested before any indexing, so bytes[4] and bytes[5] are readable whenever this
  // returns true. The octets 01 4B 41 4A 08 00 pass (little-endian, format code 8); with a first
  // octet of 02 they would not.
  return bytes != nullptr && length >= kHeaderLength && bytes[0] <= 1 && bytes[1] == kMagic0 &&
         bytes[2] == kMagic1 && bytes[3] == kMagic2;
}

bool ObjKey::DetermineType(const std::uint8_t* bytes, std::size_t length, std::uint8_t& format_code,
                           std::uint8_t& flag, ErrorInfo& err) {
  if (!HasKeyHeader(bytes, length)) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return false;
  }
  format_code = bytes[4];
  flag = bytes[5];
  return true;
}

bool ObjKey::DetermineType(const Encapsulation* encoded, std::uint8_t& format_code,
                           std::uint8_t& flag, ErrorInfo& err) {
  if (encoded == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return false;
  }
  return DetermineType(encoded->Data(), encoded->Length(), format_code, flag, err);
}

bool ObjKey::DetermineType(std::uint8_t& format_code, std::uint8_t& flag, ErrorInfo& err) const {
  return DetermineType(&m_encapsulation, format_code, flag, err);
}

void ObjKey::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "ObjKey:");
  IOPTrace::Line(indent + 1, "value = ", m_encapsulation.Length(), " octets");
  IOPRoot::TraceState(indent + 1);
}
