// IOR: an interoperable object reference: a repository type id and tagged
// profiles, kept as their profile octets so that profiles of other kinds
// survive a round trip. The first IIOP profile (TAG_INTERNET_IOP) is parsed
// for its address and object key. Reference counted; filled by one thread
// (the endpoint registry, a decoder), then only read (no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPString.h"
#include "orbcore/cdr/CDR.h"

class CDRInputStream;
class CDROutputStream;
class ErrorInfo;

class IOR : public IOPRoot {
 public:
  static constexpr std::uint32_t kTagInternetIOP = 0;
  static constexpr std::uint32_t kTagCodeSets = 1;
  static constexpr std::uint32_t kTagAlternateIIOPAddress = 3;
  static constexpr std::uint32_t kCodeSetISO8859_1 = 0x00010001;
  static constexpr std::uint32_t kCodeSetUTF16 = 0x00010109;
  static constexpr std::uint32_t kCodeSetUTF8 = 0x05010001;

  // CONV_FRAME::CodeSetComponentInfo as read from a TAG_CODE_SETS component
  // of the first IIOP profile.
  struct CodeSets {
    bool present = false;
    std::uint32_t char_native = 0;
    std::vector<std::uint32_t> char_conversion;
    std::uint32_t wchar_native = 0;
    std::vector<std::uint32_t> wchar_conversion;
  };

  // The transmission code sets this ORB's profiles announce, which a
  // client may choose in its CodeSets context. No wchar set (0) is accepted
  // too: a client without a common wchar set may still send char data.
  [[nodiscard]] static bool IsAnnouncedCharCodeSet(std::uint32_t id) noexcept {
    return id == kCodeSetISO8859_1 || id == kCodeSetUTF8;
  }
  [[nodiscard]] static bool IsAnnouncedWCharCodeSet(std::uint32_t id) noexcept {
    return id == kCodeSetUTF16 || id == 0;
  }

  IOR() noexcept = default;

  // Empty string when unset. The setter copies (null empties); false when
  // out of memory.
  [[nodiscard]] const char* GetTypeId() const noexcept;
  [[nodiscard]] bool SetTypeId(const char* type_id);
  // No type id and no profile: the nil reference.
  [[nodiscard]] bool IsNil() const noexcept;

  // Adds an IIOP 1.2 profile: version 1.2, host, port, the object key and
  // one TAG_CODE_SETS component (char: native ISO 8859-1, UTF-8 as a
  // conversion set; wchar: native UTF-16, no conversion set). Null or empty
  // host: 98618; out of memory: 98364.
  void AddIIOPProfile(const char* host, std::uint16_t port, const std::uint8_t* key,
                      std::size_t key_length, ErrorInfo& err);
  // A further address of the same object: host and port.
  struct Address {
    const char* host = nullptr;
    std::uint16_t port = 0;
  };
  // As above, with one TAG_ALTERNATE_IIOP_ADDRESS component per further
  // address after the code sets; `version` 1.0 writes no components at all
  // (a 1.0 profile has none). A null or empty host among them: 98618.
  void AddIIOPProfile(CDR::Version version, const char* host, std::uint16_t port,
                      const std::uint8_t* key, std::size_t key_length,
                      const Address* alternates, std::size_t alternate_count, ErrorInfo& err);
  // The further addresses of the first IIOP profile, in order.
  [[nodiscard]] std::size_t GetAlternateCount() const noexcept { return m_alternates.size(); }
  [[nodiscard]] const char* GetAlternateHost(std::size_t i) const noexcept;
  [[nodiscard]] std::uint16_t GetAlternatePort(std::size_t i) const noexcept;
  // The first IIOP profile's code sets: its first TAG_CODE_SETS component
  // that parses (`present` false without one).
  [[nodiscard]] const CodeSets& GetCodeSets() const noexcept { return m_code_sets; }
  // Adds a profile as it came (its profile_data octets). A TAG_INTERNET_IOP
  // profile must parse (97000 otherwise). Out of memory: 98364.
  void AddProfile(std::uint32_t tag, const std::uint8_t* data, std::size_t length, ErrorInfo& err);

  [[nodiscard]] std::size_t GetProfileCount() const noexcept { return m_profiles.size(); }
  [[nodiscard]] std::uint32_t GetProfileTag(std::size_t i) const noexcept;
  [[nodiscard]] const std::uint8_t* GetProfileData(std::size_t i) const noexcept;
  [[nodiscard]] std::size_t GetProfileLength(std::size_t i) const noexcept;

  // The first IIOP profile whose major version is 1 (null/0 without one).
  [[nodiscard]] bool HasIIOPProfile() const noexcept { return m_iiop.present; }
  [[nodiscard]] CDR::Version GetIIOPVersion() const noexcept { return m_iiop.version; }
  [[nodiscard]] const char* GetIIOPHost() const noexcept;
  [[nodiscard]] std::uint16_t GetIIOPPort() const noexcept { return m_iiop.port; }
  [[nodiscard]] const std::uint8_t* GetIIOPObjectKey() const noexcept;
  [[nodiscard]] std::size_t GetIIOPObjectKeyLength() const noexcept { return m_iiop.key_length; }

  // The IOR struct at the stream's position (within a message or an
  // encapsulation the caller opened).
  [[nodiscard]] bool Write(CDROutputStream& out) const;
  // Reads the IOR struct. Truncated, oversized or malformed input: 97000;
  // out of memory: 98364. The caller owns the new IOR's one reference.
  [[nodiscard]] static IOR* Read(CDRInputStream& in, ErrorInfo& err);

  // Stringified form: "IOR:" and the hex digits (lower case when written,
  // either case when read) of a CDR encapsulation: byte-order octet, then
  // the IOR struct { string type_id; sequence<TaggedProfile> profiles },
  // TaggedProfile { ulong tag; sequence<octet> profile_data }.
  // "IOR:" + hex. False with the status when the encoding fails.
  [[nodiscard]] bool ToString(IOPString& out, ErrorInfo& err) const;
  // Parses a stringified reference ("IOR:" in any case, as the OMG grammar
  // allows). Null: 98618. Anything malformed (another prefix, odd or zero
  // digit count, a non-hex digit, a byte
  // order octet other than 0 or 1, truncated or oversized contents, a
  // malformed IIOP profile): 97010 (INV_OBJREF). Octets after the IOR
  // struct are ignored.
  [[nodiscard]] static IOR* FromString(const char* text, ErrorInfo& err);

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "IOR"; }

 private:
  ~IOR() override = default;

  struct Profile {
    std::uint32_t tag;
    std::vector<std::uint8_t> data;
  };
  // The parsed first IIOP profile; the key lies inside its profile data.
  struct IIOPInfo {
    bool present = false;
    CDR::Version version{};
    IOPString host;
    std::uint16_t port = 0;
    std::size_t profile = 0;
    std::size_t key_offset = 0;
    std::size_t key_length = 0;
  };

  struct Alternate {
    IOPString host;
    std::uint16_t port = 0;
  };

  // Parses an IIOP profile body. False with 97000 when malformed, with
  // 98364 when the host cannot be copied; `info.present` stays false for a
  // profile of another major version.
  // The components worth keeping; null where the caller wants none.
  struct Components {
    std::vector<Alternate>* alternates = nullptr;
    CodeSets* code_sets = nullptr;
  };
  static bool ParseIIOPProfile(const std::uint8_t* data, std::size_t length, IIOPInfo& info,
                               ErrorInfo& err, const Components& keep);
  static bool ReadAlternate(const std::uint8_t* data, std::uint32_t length,
                            std::vector<Alternate>& out, ErrorInfo& err);
  static bool ReadCodeSets(const std::uint8_t* data, std::uint32_t length, CodeSets& out,
                           ErrorInfo& err);
  bool AppendProfile(std::uint32_t tag, const std::uint8_t* data, std::size_t length,
                     ErrorInfo& err);

  IOPString m_type_id;
  std::vector<Profile> m_profiles;
  IIOPInfo m_iiop;
  std::vector<Alternate> m_alternates;  // the first IIOP profile's further addresses
  CodeSets m_code_sets;                 // the first IIOP profile's code sets
};
