/*
 * Converts a key between its fields and its encoded octets. Encode checks the fields, writes them
 * to a CDR stream and stores the result in m_encapsulation. InitializeFrom goes the other way:
 * ReadFields collects views into the octets, then CommitFields copies them into the key. The
 * setters change fields alone, so Encode must run before the encoded form shows a change. Decoding
 * is strict about padding, mask bits and trailing octets because keys are compared by their
 * octets.
 */
#include "orbcore/ref/ZEVObjKey.h"

#include <cstring>
#include <limits>
#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/cdr/CDROutputStream.h"
#include "orbcore/ref/ExpirationPolicy.h"
#include "orbcore/ref/OID.h"

namespace {

// The mask bits ReadFields understands. Another bit would announce a field of unknown layout, so
// such a key is refused.
constexpr std::uint8_t kKnownFields =
    ZEVObjKey::kHasExpirationPolicy | ZEVObjKey::kHasOAId | ZEVObjKey::kHasInterfaceId;

bool HasZero(const char* s, std::size_t length) {
  return length > 0 && std::memchr(s, 0, length) != nullptr;
}

// GIOP lets a writer fill alignment padding with anything, but a key is
// compared by its octets: padding that is not zero would give one object a
// second encoding. The stream's alignment origin is its first octet.
bool NextPaddingIsZero(const CDRInputStream& in, std::size_t alignment) {
  // At position 17 with alignment 4 this gives (4 - 1) % 4 = 3; at position 20 the outer remainder
  // turns 4 into 0.
  const std::size_t pad = (alignment - in.Position() % alignment) % alignment;
  const std::uint8_t* p = in.Cursor();
  // Stops at the end of the data without a verdict: if the octets run out in the padding, the read
  // that follows fails.
  for (std::size_t i = 0; i < pad && i < in.Remaining(); ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Whether a length fits a CDR count (strings need one more for the zero).
bool FitsCount(std::size_t length) { return length < std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

// Views into the encoded form, valid while it is unchanged.
struct ZEVObjKey::Fields {
  std::uint8_t key_type = 0;
  std::uint8_t mask = 0;
  std::uint32_t kind = 0;
  std::uint32_t first_value = 0;
  std::uint32_t second_value = 0;
  const char* oa_id = nullptr;
  std::uint32_t oa_id_length = 0;
  const std::uint8_t* object_id = nullptr;
  std::uint32_t object_id_length = 0;
  const std::uint8_t* app_id = nullptr;
  std::uint32_t app_id_length = 0;
  const char* interface_id = nullptr;
  std::uint32_t interface_id_length = 0;
};

ZEVObjKey::~ZEVObjKey() {
  // Both buffers only borrow octets that the OIDs hold, so they are cleared before the OIDs are
  // released.
  m_object_id.Clear();
  m_app_object_id.Clear();
  if (m_expiration != nullptr) m_expiration->Release();
  if (m_oid != nullptr) m_oid->Release();
  if (m_app_oid != nullptr) m_app_oid->Release();
}

ZEVObjKey* ZEVObjKey::DynamicCast(ObjKey* key) noexcept {
  return key != nullptr && key->IsZEV() ? static_cast<ZEVObjKey*>(key) : nullptr;
}

void ZEVObjKey::SetExpirationPolicy(ExpirationPolicy* policy) noexcept {
  // The new reference is taken before the old one is dropped, so setting the policy already held
  // cannot destroy it.
  if (policy != nullptr) policy->AddReference();
  ExpirationPolicy* old = m_expiration;
  m_expiration = policy;
  if (old != nullptr) old->Release();
}

void ZEVObjKey::SetOID(OID* oid) noexcept {
  if (oid != nullptr) oid->AddReference();
  OID* old = m_oid;
  m_oid = oid;
  // Borrowed octets cannot fail to be set.
  (void)m_object_id.SetBuffer(oid != nullptr ? oid->GetBytes() : nullptr,
                              oid != nullptr ? oid->GetLength() : 0, 0);
  // Released last: until SetBuffer has run, m_object_id still points at the old OID's octets.
  if (old != nullptr) old->Release();
}

void ZEVObjKey::SetAppOID(OID* oid) noexcept {
  if (oid != nullptr) oid->AddReference();
  OID* old = m_app_oid;
  m_app_oid = oid;
  (void)m_app_object_id.SetBuffer(oid != nullptr ? oid->GetBytes() : nullptr,
                                  oid != nullptr ? oid->GetLength() : 0, 0);
  if (old != nullptr) old->Release();
}

void ZEVObjKey::Encode(ErrorInfo& err) {
  const char* oa_id = m_oa_id.Get();
  const char* interface_id = m_interface_id.Get();
  // An embedded zero would make a key that decodes to a different id.
  if ((oa_id != nullptr && HasZero(oa_id, m_oa_id.Length())) ||
      (interface_id != nullptr && HasZero(interface_id, m_interface_id.Length()))) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // ReadFields applies the same test, so a key type that could not be decoded again is never
  // written.
  if (!IsDefinedKeyType(m_key_type)) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // The casts to 32 bits below depend on this check.
  if (!FitsCount(m_object_id.Length()) || !FitsCount(m_app_object_id.Length()) ||
      !FitsCount(m_oa_id.Length()) || !FitsCount(m_interface_id.Length())) {
    err.SetIOPErrorFromStatus(IOPStatus::kMarshal);
    return;
  }
  // A field counts as present when its pointer is not null. A rejected key has not reached
  // m_encapsulation, which keeps its earlier octets.
  std::uint8_t mask = 0;
  if (m_expiration != nullptr) mask |= kHasExpirationPolicy;
  if (oa_id != nullptr) mask |= kHasOAId;
  if (interface_id != nullptr) mask |= kHasInterfaceId;

  CDROutputStream out(static_cast<CDR::ByteOrder>(m_encode_order));
  // Eight octets in all, so the policy's three numbers lie at 8 to 19 with no padding, and the
  // next count starts at 20, or at 8 without a policy.
  const std::uint8_t header[kHeaderLength + 2] = {m_encode_order, kMagic0, kMagic1,    kMagic2,
                                                  m_format_code,  0,       m_key_type, mask};
  out.WriteOctetArray(header, sizeof header);
  if (m_expiration != nullptr) {
    out.WriteULong(m_expiration->GetKind());
    out.WriteULong(m_expiration->GetFirstValue());
    out.WriteULong(m_expiration->GetSecondValue());
  }
  // Without a policy, the id "abcd" puts its count, 5 with the closing zero, at octet 8 and its
  // characters at 12 to 16; three zero octets then bring the next count to 20.
  if (oa_id != nullptr) out.WriteString(oa_id, static_cast<std::uint32_t>(m_oa_id.Length()));
  // Both ids are written even when empty and have no mask bit. The smallest key is therefore 16
  // octets: the eight above and two zero counts.
  out.WriteOctetSequence(m_object_id.Get(), static_cast<std::uint32_t>(m_object_id.Length()));
  out.WriteOctetSequence(m_app_object_id.Get(),
                         static_cast<std::uint32_t>(m_app_object_id.Length()));
  if (interface_id != nullptr) {
    out.WriteString(interface_id, static_cast<std::uint32_t>(m_interface_id.Length()));
  }
  // The stream's failure is sticky: one test covers every write.
  if (!out.IsOk()) {
    out.GetError(err);
    return;
  }
  if (!m_encapsulation.Assign(out.Data(), out.Size())) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  }
}

void ZEVObjKey::InitializeFrom(const void* bytes, std::size_t length, ErrorInfo& err) {
  if (!m_encapsulation.Assign(bytes, length)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  // If this fails, the new octets stay in m_encapsulation while the fields keep their earlier
  // values, so err must be checked before the key is used.
  Initialize(err);
}

void ZEVObjKey::Initialize(ErrorInfo& err) {
  const std::uint8_t* data = m_encapsulation.Data();
  const std::size_t length = m_encapsulation.Length();
  // HasKeyHeader comes first: it ensures that octets 4 and 5 exist and that octet 0 is 0 or 1, a
  // valid byte order for the stream.
  if (!HasKeyHeader(data, length) || data[4] != m_format_code || data[5] != 0) {
    err.SetIOPErrorFromStatus(IOPStatus::kMarshal);
    return;
  }
  // Alignment counts from the byte-order octet, the stream's position 0.
  CDRInputStream in(data, length, static_cast<CDR::ByteOrder>(data[0]));
  Fields fields;
  if (!ReadFields(in, fields)) {
    err.SetIOPErrorFromStatus(IOPStatus::kMarshal);
    return;
  }
  (void)CommitFields(fields, err);
}

// Every field after the mask is a 4-aligned count or ulong; the policy's
// start at octet 8 and need no padding check.
bool ZEVObjKey::ReadFields(CDRInputStream& in, Fields& f) {
  if (!in.Skip(kHeaderLength) || !in.ReadOctet(f.key_type) || !in.ReadOctet(f.mask)) return false;
  if (!IsDefinedKeyType(f.key_type) || (f.mask & ~kKnownFields) != 0) return false;
  if ((f.mask & kHasExpirationPolicy) != 0 &&
      !(in.ReadULong(f.kind) && in.ReadULong(f.first_value) && in.ReadULong(f.second_value))) {
    return false;
  }
  // The padding test must come before its read, which moves the cursor past the padding.
  if ((f.mask & kHasOAId) != 0 &&
      !(NextPaddingIsZero(in, 4) && in.ReadStringView(f.oa_id, f.oa_id_length))) {
    return false;
  }
  if (!NextPaddingIsZero(in, 4) || !in.ReadOctetSequenceView(f.object_id, f.object_id_length) ||
      !NextPaddingIsZero(in, 4) || !in.ReadOctetSequenceView(f.app_id, f.app_id_length)) {
    return false;
  }
  if ((f.mask & kHasInterfaceId) != 0 &&
      !(NextPaddingIsZero(in, 4) && in.ReadStringView(f.interface_id, f.interface_id_length))) {
    return false;
  }
  // Trailing octets would let two different encodings name one object.
  return in.IsOk() && in.Remaining() == 0;
}

// Builds every new part first and swaps them in only when all exist, so a
// failed allocation leaves the key as it was.
bool ZEVObjKey::CommitFields(const Fields& f, ErrorInfo& err) {
  IOPRef<OID> oid(new (std::nothrow) OID(f.object_id, f.object_id_length, 1));
  IOPRef<OID> app_oid;
  // An empty app id yields no OID at all, whereas an empty object id still gets one of length 0.
  // Encode writes a zero count for either.
  if (f.app_id_length > 0) app_oid.reset(new (std::nothrow) OID(f.app_id, f.app_id_length, 1));
  IOPRef<ExpirationPolicy> policy;
  if ((f.mask & kHasExpirationPolicy) != 0) policy.reset(new (std::nothrow) ExpirationPolicy());
  IOPString oa_id;
  IOPString interface_id;
  // IsValid is needed besides the null test, because the OID itself can be allocated while its
  // copy of more than 24 octets is not.
  const bool ok =
      oid && oid->IsValid() && (f.app_id_length == 0 || (app_oid && app_oid->IsValid())) &&
      ((f.mask & kHasExpirationPolicy) == 0 || policy) &&
      ((f.mask & kHasOAId) == 0 || oa_id.Dup(f.oa_id, f.oa_id_length)) &&
      ((f.mask & kHasInterfaceId) == 0 || interface_id.Dup(f.interface_id, f.interface_id_length));
  if (!ok) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  if (policy) {
    policy->SetKind(f.kind);
    policy->SetFirstValue(f.first_value);
    policy->SetSecondValue(f.second_value);
  }
  // Nothing below can fail. The setters add their own references and the local ones go on return,
  // so a new OID counts 1, then 2, then 1 again.
  m_key_type = f.key_type;
  m_oa_id = std::move(oa_id);
  m_interface_id = std::move(interface_id);
  SetExpirationPolicy(policy.get());
  SetOID(oid.get());
  SetAppOID(app_oid.get());
  return true;
}

void ZEVObjKey::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  // The virtual class name shows which format class the key is; the ids appear by length only.
  IOPTrace::Line(indent, GetIOPClassName(), ":");
  IOPTrace::Line(indent + 1, "value = format ", static_cast<unsigned>(m_format_code), " type ",
                 static_cast<unsigned>(m_key_type), " oa id ",
                 m_oa_id.Get() != nullptr ? TraceText(m_oa_id.Get(), m_oa_id.Length())
                                         : TraceText("(none)"));
  IOPTrace::Line(indent + 1, "misc = object id ", m_object_id.Length(), " octets, app id ",
                 m_app_object_id.Length(), " octets, interface ",
                 m_interface_id.Get() != nullptr
                     ? TraceText(m_interface_id.Get(), m_interface_id.Length())
                     : TraceText("(none)"));
  if (m_expiration != nullptr) m_expiration->TraceState(indent + 1);
  ObjKey::TraceState(indent + 1);
}
