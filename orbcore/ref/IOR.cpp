/*
 * Builds, decodes and re-encodes object references. Profiles that are built, added as octets or
 * read from a stream all go through AppendProfile, which parses an IIOP body before it stores the
 * octets. The first IIOP profile with major version 1 also fills the summary that the address,
 * key, alternate and code set getters answer from; later ones are checked and stored but leave the
 * summary alone. Write emits the stored octets as they are. ToString and FromString wrap Write and
 * Read in hex digits, with a leading octet that gives the byte order.
 */
#include "orbcore/ref/IOR.h"

#include <cstring>
#include <limits>
#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/cdr/CDROutputStream.h"

namespace {

constexpr char kPrefix[] = "IOR:";
// sizeof counts the terminating zero too, so this is 5 - 1 = 4.
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
constexpr char kHexDigits[] = "0123456789abcdef";
// A tagged profile or component is at least its tag and its octet count.
constexpr std::size_t kMinTaggedSize = 8;

// The case of every character of a stringified reference, the prefix
// included, is not significant to the OMG grammar; peers may write "ior:".
bool HasPrefix(const char* text) {
  // Folds only A to Z by hand, so the result does not depend on the C locale.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < kPrefixLength; ++i) {
    if (lower(text[i]) != lower(kPrefix[i])) return false;
  }
  return true;
}

// Gives -1 for a character that is no hex digit, so callers must test the sign before they combine
// digits; 'c' gives 99 - 97 + 10 = 12.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The TAG_CODE_SETS component body, CodeSetComponentInfo: the char and
// wchar code sets a connection accepts as transmission sets, which
// Connection checks a client's choice against.
bool WriteCodeSetsComponent(CDROutputStream& profile) {
  // An encapsulation aligns its values from its own first octet, so it is built in a separate
  // stream and then copied in as an octet sequence. Writing straight into the profile would pad by
  // the profile's position instead.
  CDROutputStream body(profile.Order());
  body.WriteOctet(static_cast<std::uint8_t>(profile.Order()));
  body.WriteULong(IOR::kCodeSetISO8859_1);
  // The 1 is the length of the char conversion list, and the UTF-8 id after it is its one element.
  // These sets must agree with IsAnnouncedCharCodeSet and IsAnnouncedWCharCodeSet, or a client
  // could pick an announced set that those tests refuse.
  body.WriteULong(1);
  body.WriteULong(IOR::kCodeSetUTF8);
  body.WriteULong(IOR::kCodeSetUTF16);
  body.WriteULong(0);  // no conversion wchar sets
  if (!body.IsOk()) return false;
  return profile.WriteULong(IOR::kTagCodeSets) &&
         profile.WriteOctetSequence(body.Data(), static_cast<std::uint32_t>(body.Size()));
}

// TAG_ALTERNATE_IIOP_ADDRESS: { string HostID; ushort port } in an
// encapsulation.
bool WriteAlternateComponent(CDROutputStream& profile, const char* host, std::uint16_t port) {
  // Built apart for the same alignment reason as the code sets; ReadAlternate expects this order
  // of fields.
  CDROutputStream body(profile.Order());
  body.WriteOctet(static_cast<std::uint8_t>(profile.Order()));
  body.WriteString(host);
  body.WriteUShort(port);
  if (!body.IsOk()) return false;
  return profile.WriteULong(IOR::kTagAlternateIIOPAddress) &&
         profile.WriteOctetSequence(body.Data(), static_cast<std::uint32_t>(body.Size()));
}

}  // namespace

const char* IOR::GetAlternateHost(std::size_t i) const noexcept {
  return i < m_alternates.size() ? m_alternates[i].host.Get() : nullptr;
}

std::uint16_t IOR::GetAlternatePort(std::size_t i) const noexcept {
  return i < m_alternates.size() ? m_alternates[i].port : 0;
}

const char* IOR::GetTypeId() const noexcept {
  return m_type_id.Get() != nullptr ? m_type_id.Get() : "";
}

bool IOR::SetTypeId(const char* type_id) { return m_type_id.Dup(type_id); }

// Both parts must be empty: a type id without profiles, or a profile without a type id, is not
// nil.
bool IOR::IsNil() const noexcept { return m_type_id.Length() == 0 && m_profiles.empty(); }

std::uint32_t IOR::GetProfileTag(std::size_t i) const noexcept {
  return i < m_profiles.size() ? m_profiles[i].tag : 0;
}

const std::uint8_t* IOR::GetProfileData(std::size_t i) const noexcept {
  // For a profile with no octets the vector may give null as well, so null alone does not prove
  // that the index is out of range.
  return i < m_profiles.size() ? m_profiles[i].data.data() : nullptr;
}

std::size_t IOR::GetProfileLength(std::size_t i) const noexcept {
  return i < m_profiles.size() ? m_profiles[i].data.size() : 0;
}

const char* IOR::GetIIOPHost() const noexcept {
  return m_iiop.present ? m_iiop.host.Get() : nullptr;
}

const std::uint8_t* IOR::GetIIOPObjectKey() const noexcept {
  if (!m_iiop.present) return nullptr;
  // The offset was measured in the octets given to AppendProfile and holds equally in the stored
  // copy. The pointer refers into this IOR, so it must not be used after the IOR is gone.
  return m_profiles[m_iiop.profile].data.data() + m_iiop.key_offset;
}

void IOR::AddIIOPProfile(const char* host, std::uint16_t port, const std::uint8_t* key,
                         std::size_t key_length, ErrorInfo& err) {
  AddIIOPProfile(CDR::Version{1, 2}, host, port, key, key_length, nullptr, 0, err);
}

void IOR::AddIIOPProfile(CDR::Version version, const char* host, std::uint16_t port,
                         const std::uint8_t* key, std::size_t key_length,
                         const Address* alternates, std::size_t alternate_count, ErrorInfo& err) {
  // A null key passes only with length 0. The length must fit the 32-bit count written before the
  // key, since the cast below would cut a larger one short. Another major version is refused
  // because ParseIIOPProfile would not read the result back.
  bool bad = host == nullptr || host[0] == '\0' || (key == nullptr && key_length != 0) ||
             key_length > std::numeric_limits<std::uint32_t>::max() || version.major != 1 ||
             (alternates == nullptr && alternate_count != 0);
  // Testing bad first keeps the loop from indexing a null array that came with a nonzero count.
  for (std::size_t i = 0; !bad && i < alternate_count; ++i) {
    bad = alternates[i].host == nullptr || alternates[i].host[0] == '\0';
  }
  if (bad) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  CDROutputStream body;
  body.WriteOctet(static_cast<std::uint8_t>(body.Order()));
  body.WriteOctet(version.major);
  body.WriteOctet(version.minor);
  body.WriteString(host);
  body.WriteUShort(port);
  body.WriteOctetSequence(key, static_cast<std::uint32_t>(key_length));
  bool written = true;
  if (version.minor >= 1) {
    // The count must equal the number of components written below, or a reader loses its place:
    // two alternates give 3, the code sets and two addresses. Minor version 0 skips all this, so
    // alternates passed with it are dropped.
    body.WriteULong(static_cast<std::uint32_t>(1 + alternate_count));
    written = WriteCodeSetsComponent(body);
    for (std::size_t i = 0; written && i < alternate_count; ++i) {
      written = WriteAlternateComponent(body, alternates[i].host, alternates[i].port);
    }
  }
  // A component can fail in its own stream without this one recording an error. GetError may then
  // leave err unset, and out of memory is reported.
  if (!written || !body.IsOk()) {
    body.GetError(err);
    if (!err.IsSet()) err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  (void)AppendProfile(kTagInternetIOP, body.Data(), body.Size(), err);
}

void IOR::AddProfile(std::uint32_t tag, const std::uint8_t* data, std::size_t length,
                     ErrorInfo& err) {
  if (data == nullptr && length != 0) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  (void)AppendProfile(tag, data, length, err);
}

// Parses first, then copies: a profile that does not parse is not added,
// and the IIOP summary always describes a profile that is in the list.
bool IOR::AppendProfile(std::uint32_t tag, const std::uint8_t* data, std::size_t length,
                        ErrorInfo& err) {
  // Parsed into locals, so a profile that fails leaves the members as they were. Every IIOP
  // profile is parsed, even when the summary is already filled, so a malformed second one is
  // refused too.
  IIOPInfo info;
  std::vector<Alternate> alternates;
  CodeSets code_sets;
  if (tag == kTagInternetIOP &&
      !ParseIIOPProfile(data, length, info, err, Components{&alternates, &code_sets})) {
    return false;
  }
  try {
    m_profiles.push_back(Profile{tag, std::vector<std::uint8_t>(data, data + length)});
  } catch (const std::bad_alloc&) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  // info.present stays false for other tags and other major versions, so neither can claim the
  // summary. With a 2.0 body at index 0 and a 1.2 body at index 1, the summary refers to index 1.
  if (info.present && !m_iiop.present) {
    info.profile = m_profiles.size() - 1;
    m_iiop = std::move(info);
    m_alternates = std::move(alternates);
    m_code_sets = std::move(code_sets);
  }
  return true;
}

bool IOR::ParseIIOPProfile(const std::uint8_t* data, std::size_t length, IIOPInfo& info,
                           ErrorInfo& err, const Components& keep) {
  const auto malformed = [&err] {
    err.SetIOPErrorFromStatus(IOPStatus::kMarshal);
    return false;
  };
  // The order octet is checked before the cast, as only 0 and 1 are byte orders.
  if (data == nullptr || length == 0 || data[0] > 1) return malformed();
  CDRInputStream in(data, length, static_cast<CDR::ByteOrder>(data[0]));
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  // The stream starts at the order octet and skips it, instead of starting after it, so that
  // alignment is counted from the start of the encapsulation.
  if (!in.Skip(1) || !in.ReadOctet(major) || !in.ReadOctet(minor)) return malformed();
  // Another major version may lay out its body differently: keep the
  // profile, but do not read it.
  if (major != 1) return true;
  const char* host = nullptr;
  std::uint32_t host_length = 0;
  std::uint16_t port = 0;
  const std::uint8_t* key = nullptr;
  std::uint32_t key_length = 0;
  if (!in.ReadStringView(host, host_length) || !in.ReadUShort(port) ||
      !in.ReadOctetSequenceView(key, key_length)) {
    return malformed();
  }
  // A 1.0 body ends with the object key; the component list exists from 1.1 on.
  if (minor >= 1) {
    std::uint32_t count = 0;
    if (!in.ReadSequenceLength(count, kMinTaggedSize)) return malformed();
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t tag = 0;
      const std::uint8_t* component = nullptr;
      std::uint32_t component_length = 0;
      // Components are skipped, but for the further addresses and the
      // first code sets: none of the others changes how this ORB talks.
      if (!in.ReadULong(tag) || !in.ReadOctetSequenceView(component, component_length)) {
        return malformed();
      }
      // Both helpers return false only when memory runs out; a component they cannot parse counts
      // as success and the loop goes on. Every readable alternate is kept, but only the first
      // readable code sets component: a damaged one leaves present false, so a later good one is
      // still taken.
      if (tag == kTagAlternateIIOPAddress && keep.alternates != nullptr &&
          !ReadAlternate(component, component_length, *keep.alternates, err)) {
        return false;
      }
      if (tag == kTagCodeSets && keep.code_sets != nullptr && !keep.code_sets->present &&
          !ReadCodeSets(component, component_length, *keep.code_sets, err)) {
        return false;
      }
    }
  }
  // Out of memory is not a malformed profile: the caller must tell them apart.
  if (!info.host.Dup(host, host_length)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  // Set only after the last step that can fail, so present implies that the host was copied.
  info.present = true;
  info.version = CDR::Version{major, minor};
  info.port = port;
  // The key view points into data, so the difference is its offset there. For a 1.2 body with host
  // "ab", the string count is at 4, the text with its zero at 8 to 10, the port at 12, the key
  // count at 16 and the key at 20.
  info.key_offset = static_cast<std::size_t>(key - data);
  info.key_length = key_length;
  return true;
}

// A component that does not parse is skipped like any unknown one: the
// profile's own address still serves.
bool IOR::ReadAlternate(const std::uint8_t* data, std::uint32_t length,
                        std::vector<Alternate>& out, ErrorInfo& err) {
  if (data == nullptr || length == 0 || data[0] > 1) return true;
  CDRInputStream in(data, length, static_cast<CDR::ByteOrder>(data[0]));
  const char* host = nullptr;
  std::uint32_t host_length = 0;
  std::uint16_t port = 0;
  if (!in.Skip(1) || !in.ReadStringView(host, host_length) || !in.ReadUShort(port)) return true;
  try {
    // The entry is added before its host is copied. If the copy fails, the half-filled entry stays
    // in out, and AppendProfile discards the whole list.
    out.emplace_back();
  } catch (const std::bad_alloc&) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  out.back().port = port;
  if (!out.back().host.Dup(host, host_length)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  return true;
}

namespace {

// sequence<CodeSetId>; false when it does not parse.
bool ReadCodeSetIds(CDRInputStream& in, std::vector<std::uint32_t>& out) {
  std::uint32_t count = 0;
  if (!in.ReadSequenceLength(count, sizeof(std::uint32_t))) return false;
  // May throw bad_alloc; ReadCodeSets catches it, and any other caller would have to do the same.
  out.resize(count);
  for (std::uint32_t& id : out) {
    if (!in.ReadULong(id)) return false;
  }
  return true;
}

}  // namespace

// Like a further address, a code sets component that does not parse is
// skipped: the profile then announces nothing.
bool IOR::ReadCodeSets(const std::uint8_t* data, std::uint32_t length, CodeSets& out,
                       ErrorInfo& err) {
  if (data == nullptr || length == 0 || data[0] > 1) return true;
  CDRInputStream in(data, length, static_cast<CDR::ByteOrder>(data[0]));
  // Filled apart from out, so a component that breaks off halfway leaves no partial sets behind.
  CodeSets parsed;
  try {
    if (!in.Skip(1) || !in.ReadULong(parsed.char_native) ||
        !ReadCodeSetIds(in, parsed.char_conversion) || !in.ReadULong(parsed.wchar_native) ||
        !ReadCodeSetIds(in, parsed.wchar_conversion)) {
      return true;
    }
  } catch (const std::bad_alloc&) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  parsed.present = true;
  out = std::move(parsed);
  return true;
}

bool IOR::Write(CDROutputStream& out) const {
  out.WriteString(GetTypeId());
  out.WriteULong(static_cast<std::uint32_t>(m_profiles.size()));
  // Each profile body carries its own order octet, so its octets go out unchanged even when the
  // stream uses the other byte order.
  for (const Profile& profile : m_profiles) {
    out.WriteULong(profile.tag);
    out.WriteOctetSequence(profile.data.data(), static_cast<std::uint32_t>(profile.data.size()));
  }
  return out.IsOk();
}

IOR* IOR::Read(CDRInputStream& in, ErrorInfo& err) {
  // The destructor is private, so the IOR cannot simply be deleted; the holder gives up the
  // reference on every early return, and release() hands it to the caller at the end.
  IOPRef<IOR> ior(new (std::nothrow) IOR());
  if (!ior) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  const char* type_id = nullptr;
  std::uint32_t type_id_length = 0;
  std::uint32_t count = 0;
  if (!in.ReadStringView(type_id, type_id_length) ||
      !in.ReadSequenceLength(count, kMinTaggedSize)) {
    err.SetIOPErrorFromStatus(IOPStatus::kMarshal);
    return nullptr;
  }
  if (!ior->m_type_id.Dup(type_id, type_id_length)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t tag = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (!in.ReadULong(tag) || !in.ReadOctetSequenceView(data, length)) {
      err.SetIOPErrorFromStatus(IOPStatus::kMarshal);
      return nullptr;
    }
    // One bad IIOP profile fails the whole reference; err already holds the status, malformed or
    // out of memory.
    if (!ior->AppendProfile(tag, data, length, err)) return nullptr;
  }
  return ior.release();
}

bool IOR::ToString(IOPString& out, ErrorInfo& err) const {
  CDROutputStream cdr;
  // Written into the same stream as the struct, so that the struct's alignment counts from this
  // octet, as FromString expects.
  cdr.WriteOctet(static_cast<std::uint8_t>(cdr.Order()));
  if (!Write(cdr)) {
    cdr.GetError(err);
    return false;
  }
  // Two digits for each octet. A nil reference encodes to 16 octets, which gives 4 + 2 * 16 = 36
  // characters. The buffer has no terminating zero, so Dup is given the length.
  const std::size_t length = kPrefixLength + 2 * cdr.Size();
  char* text = new (std::nothrow) char[length];
  if (text == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  std::memcpy(text, kPrefix, kPrefixLength);
  for (std::size_t i = 0; i < cdr.Size(); ++i) {
    // The high half comes first: 0x4f becomes '4' and then 'f'.
    text[kPrefixLength + 2 * i] = kHexDigits[cdr.Data()[i] >> 4];
    text[kPrefixLength + 2 * i + 1] = kHexDigits[cdr.Data()[i] & 0x0F];
  }
  const bool copied = out.Dup(text, length);
  delete[] text;
  if (!copied) err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  return copied;
}

IOR* IOR::FromString(const char* text, ErrorInfo& err) {
  if (text == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  const std::size_t length = std::strlen(text);
  // Refusing a bare prefix also ensures at least one octet, which the test of octets[0] below
  // relies on.
  if (length <= kPrefixLength || !HasPrefix(text) || (length - kPrefixLength) % 2 != 0) {
    err.SetIOPErrorFromStatus(IOPStatus::kInvalidObjectReference);
    return nullptr;
  }
  const std::size_t size = (length - kPrefixLength) / 2;
  std::vector<std::uint8_t> octets;
  try {
    octets.resize(size);
  } catch (const std::bad_alloc&) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  for (std::size_t i = 0; i < size; ++i) {
    const int high = HexValue(text[kPrefixLength + 2 * i]);
    const int low = HexValue(text[kPrefixLength + 2 * i + 1]);
    if (high < 0 || low < 0) {
      err.SetIOPErrorFromStatus(IOPStatus::kInvalidObjectReference);
      return nullptr;
    }
    // The inverse of ToString: '4' and 'f' give 4 * 16 + 15 = 79.
    octets[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (octets[0] > 1) {
    err.SetIOPErrorFromStatus(IOPStatus::kInvalidObjectReference);
    return nullptr;
  }
  CDRInputStream in(octets.data(), octets.size(), static_cast<CDR::ByteOrder>(octets[0]));
  (void)in.Skip(1);
  // Read reports into its own ErrorInfo, so its marshalling status does not reach the caller
  // untranslated. The octets can go when this method returns, because the IOR holds copies.
  ErrorInfo decode;
  IOR* ior = Read(in, decode);
  if (ior == nullptr) {
    // What is malformed is the stringified reference, whatever layer saw it.
    err.SetIOPErrorFromStatus(decode.GetStatus() == IOPStatus::kNoMemory
                                  ? IOPStatus::kNoMemory
                                  : IOPStatus::kInvalidObjectReference);
  }
  return ior;
}

void IOR::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "IOR:");
  IOPTrace::Line(indent + 1, "value = ", TraceText(GetTypeId()), ", ", m_profiles.size(),
                 " profiles");
  if (m_iiop.present) {
    // The version parts are octets, a character type that could print as characters; the casts
    // make them numbers. Of the key only the length is shown.
    IOPTrace::Line(indent + 1, "misc = iiop ", static_cast<unsigned>(m_iiop.version.major), ".",
                   static_cast<unsigned>(m_iiop.version.minor), " ",
                   TraceText(m_iiop.host.Get(), m_iiop.host.Length()), ":",
                   m_iiop.port, ", key ", m_iiop.key_length, " octets");
  }
  IOPRoot::TraceState(indent + 1);
}
