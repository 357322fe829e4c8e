/*
 * Tests object references in their stringified and streamed forms, and the records built from
 * them. Most inputs are written by hand with CDROutputStream, turned into hex and parsed by
 * IOR::FromString, so byte order, versions and broken lengths can be chosen freely. Others are
 * built with the IOR's own methods and sent through ToString and back. A reference keeps its
 * profiles as raw octets and also gives a summary of one usable IIOP profile, which the tests
 * check apart. The ObjRef tests then cover shared ownership and how a key found in a reference is
 * recognised.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/cdr/CDROutputStream.h"
#include "orbcore/corba/CORBAObject.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/ref/TesseraObjKey.h"

namespace {

using Octets = std::vector<std::uint8_t>;

// The key starts with a zero and holds more zeros and 0xFF, so code that took it for a C string
// would see an empty key. The length must travel with it.
constexpr std::uint8_t kBinaryKey[] = {0, 1, 0, 0xFF, 'k', 0};
constexpr std::uint32_t kOtherTag = 0x4B414A01u;

std::string ToHex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s = "IOR:";
  for (std::size_t i = 0; i < size; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

// A stringified IOR whose struct `body` writes, in the given byte order.
std::string Stringified(CDR::ByteOrder order, void (*body)(CDROutputStream&)) {
  CDROutputStream out(order);
  // The first octet names the byte order, 0 for big and 1 for little endian. It belongs to the
  // same stream because alignment counts from it: a following ulong starts at offset 4, after
  // three padding octets.
  out.WriteOctet(static_cast<std::uint8_t>(order));
  body(out);
  EXPECT_TRUE(out.IsOk());
  return ToHex(out.Data(), out.Size());
}

// One IIOP profile body (an encapsulation, as a profile's octets).
void WriteIIOPProfile(CDROutputStream& out, std::uint8_t major, std::uint8_t minor,
                      const char* host, std::uint16_t port, void (*components)(CDROutputStream&)) {
  // The profile gets its own stream so that its padding counts from its own first octet. Written
  // straight into the outer stream, the values would be aligned to the position where the profile
  // happens to lie.
  CDROutputStream body(out.Order());
  body.WriteOctet(static_cast<std::uint8_t>(out.Order()));
  body.WriteOctet(major);
  body.WriteOctet(minor);
  body.WriteString(host);
  body.WriteUShort(port);
  body.WriteOctetSequence(kBinaryKey, sizeof kBinaryKey);
  // The callback writes the component count as well as the components. With null not even a count
  // is written, which is how a 1.0 profile ends.
  if (components != nullptr) components(body);
  out.WriteULong(IOR::kTagInternetIOP);
  out.WriteOctetSequence(body.Data(), static_cast<std::uint32_t>(body.Size()));
}

// The caller owns the reference that comes back, so the tests put it straight into an IOPRef; on
// failure it is null and err says why.
IOR* Parse(const std::string& s, ErrorInfo& err) { return IOR::FromString(s.c_str(), err); }

std::string StringOf(const IOR& ior) {
  IOPString s;
  ErrorInfo err;
  EXPECT_TRUE(ior.ToString(s, err));
  return s.Get() != nullptr ? std::string(s.Get()) : std::string();
}

// The reference returned is the caller's. A profile of another tag sits between two IIOP ones, so
// a test can see both that it keeps its place and that the summary comes from the first IIOP
// profile and not the last, which has an empty key.
IOR* SampleIOR() {
  ErrorInfo err;
  IOR* ior = new IOR();
  EXPECT_TRUE(ior->SetTypeId("IDL:Echo:1.0"));
  ior->AddIIOPProfile("127.0.0.1", 2809, kBinaryKey, sizeof kBinaryKey, err);
  const std::uint8_t other[] = {1, 2, 3};
  ior->AddProfile(kOtherTag, other, sizeof other, err);
  ior->AddIIOPProfile("second.example", 1, nullptr, 0, err);
  EXPECT_FALSE(err.IsSet());
  return ior;
}

// A fatal check in here ends only this helper and the calling test goes on. The length is checked
// before the key is read, so a short key is not read past its end.
void ExpectSummary(const IOR& ior, const char* host, std::uint16_t port, std::uint8_t minor) {
  ASSERT_TRUE(ior.HasIIOPProfile());
  EXPECT_STREQ(ior.GetIIOPHost(), host);
  EXPECT_EQ(ior.GetIIOPPort(), port);
  EXPECT_EQ(ior.GetIIOPVersion().major, 1);
  EXPECT_EQ(ior.GetIIOPVersion().minor, minor);
  ASSERT_EQ(ior.GetIIOPObjectKeyLength(), sizeof kBinaryKey);
  EXPECT_EQ(Octets(ior.GetIIOPObjectKey(), ior.GetIIOPObjectKey() + sizeof kBinaryKey),
            Octets(std::begin(kBinaryKey), std::end(kBinaryKey)));
}

TEST(IORTest, StringRoundTripKeepsEveryProfile) {
  IOPRef<IOR> made(SampleIOR());
  const std::string text = StringOf(*made.get());
  ASSERT_EQ(text.rfind("IOR:", 0), 0u);
  EXPECT_EQ(text.size() % 2, 0u);
  // The search starts after the four prefix characters, so what is left must be lower-case hex
  // digits alone.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 4), std::string::npos);

  ErrorInfo err;
  IOPRef<IOR> parsed(Parse(text, err));
  ASSERT_TRUE(parsed) << err.GetStatus();
  EXPECT_STREQ(parsed->GetTypeId(), "IDL:Echo:1.0");
  ASSERT_EQ(parsed->GetProfileCount(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parsed->GetProfileTag(i), made->GetProfileTag(i));
    // The profiles are compared as raw octets, so one with a tag the code does not interpret must
    // come through unchanged too.
    EXPECT_EQ(
        Octets(parsed->GetProfileData(i), parsed->GetProfileData(i) + parsed->GetProfileLength(i)),
        Octets(made->GetProfileData(i), made->GetProfileData(i) + made->GetProfileLength(i)));
  }
  EXPECT_EQ(parsed->GetProfileTag(1), kOtherTag);
  ExpectSummary(*parsed.get(), "127.0.0.1", 2809, 2);
  // Writing the parsed reference again must give the same text, so nothing is lost or put in
  // another order on the way.
  EXPECT_EQ(StringOf(*parsed.get()), text);
}

TEST(IORTest, ReadsForeignByteOrderOldVersionsAndSkipsComponents) {
  // A profile of IIOP 2.0 is kept but not used; the 1.0 one after it is.
  const std::string old_versions = Stringified(CDR::ByteOrder::kBigEndian, [](CDROutputStream& o) {
    o.WriteString("IDL:Old:1.0");
    o.WriteULong(2);
    // The 2.0 profile comes first, so a reader that simply took the first IIOP profile would
    // report the host "future" and port 9.
    WriteIIOPProfile(o, 2, 0, "future", 9, nullptr);
    WriteIIOPProfile(o, 1, 0, "old.example", 683, nullptr);
  });
  // Unknown components, and a code-sets component, are skipped.
  const std::string components = Stringified(CDR::ByteOrder::kBigEndian, [](CDROutputStream& o) {
    o.WriteString("IDL:New:1.0");
    o.WriteULong(1);
    WriteIIOPProfile(o, 1, 2, "new.example", 65535, [](CDROutputStream& b) {
      b.WriteULong(2);
      // The reader has to step over this component by its length to find the next one, and the two
      // odd octets make it pad before the following tag.
      b.WriteULong(99);
      b.WriteOctetSequence(reinterpret_cast<const std::uint8_t*>("zz"), 2);
      b.WriteULong(IOR::kTagCodeSets);
      b.WriteOctetSequence(nullptr, 0);
    });
  });
  ErrorInfo err;
  IOPRef<IOR> old_ior(Parse(old_versions, err));
  ASSERT_TRUE(old_ior) << err.GetStatus();
  EXPECT_EQ(old_ior->GetProfileCount(), 2u);
  ExpectSummary(*old_ior.get(), "old.example", 683, 0);

  std::string upper = components;
  // The prefix is left as it is, so this checks only that hex digits are read in upper case as
  // well.
  for (std::size_t i = 4; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  IOPRef<IOR> new_ior(Parse(upper, err));
  ASSERT_TRUE(new_ior) << err.GetStatus();
  EXPECT_STREQ(new_ior->GetTypeId(), "IDL:New:1.0");
  ExpectSummary(*new_ior.get(), "new.example", 65535, 2);
}

// A TAG_CODE_SETS component whose encapsulation holds `ulongs`, cut to
// `length` octets when that is not 0.
void WriteCodeSetsComponent(CDROutputStream& b, CDR::ByteOrder order,
                            std::initializer_list<std::uint32_t> ulongs, std::uint32_t length = 0) {
  // The component is an encapsulation of its own, with its own order octet, and may differ in byte
  // order from the profile around it. The first ulong starts at offset 4, so a length of 9 keeps
  // the order octet, the first value and one octet of the second. The length must not exceed what
  // was written.
  CDROutputStream c(order);
  c.WriteOctet(static_cast<std::uint8_t>(order));
  for (std::uint32_t v : ulongs) c.WriteULong(v);
  b.WriteULong(IOR::kTagCodeSets);
  b.WriteOctetSequence(c.Data(), length != 0 ? length : static_cast<std::uint32_t>(c.Size()));
}

// What AddIIOPProfile announces comes back from the stringified form.
// Written references of another ORB keep their first code sets component,
// in either byte order and with several conversion sets; one that does
// not parse is skipped like an unknown component.
TEST(IORTest, CodeSetsComponentRoundTrips) {
  ErrorInfo err;
  IOPRef<IOR> ours(new IOR());
  ASSERT_TRUE(ours->SetTypeId("IDL:Echo:1.0"));
  ours->AddIIOPProfile("127.0.0.1", 2809, kBinaryKey, sizeof kBinaryKey, err);
  ASSERT_FALSE(err.IsSet()) << err.GetStatus();
  IOPRef<IOR> back(Parse(StringOf(*ours.get()), err));
  ASSERT_TRUE(back) << err.GetStatus();
  // This refers to data inside the parsed reference, which must stay alive while the code sets are
  // checked.
  const IOR::CodeSets& announced = back->GetCodeSets();
  ASSERT_TRUE(announced.present);
  EXPECT_EQ(announced.char_native, IOR::kCodeSetISO8859_1);
  EXPECT_EQ(announced.char_conversion, std::vector<std::uint32_t>{IOR::kCodeSetUTF8});
  EXPECT_EQ(announced.wchar_native, IOR::kCodeSetUTF16);
  EXPECT_TRUE(announced.wchar_conversion.empty());
  // What the connection accepts is what the profile announces.
  EXPECT_TRUE(IOR::IsAnnouncedCharCodeSet(announced.char_native));
  for (std::uint32_t id : announced.char_conversion) EXPECT_TRUE(IOR::IsAnnouncedCharCodeSet(id));
  EXPECT_TRUE(IOR::IsAnnouncedWCharCodeSet(announced.wchar_native));

  // A 1.0 profile has no components.
  IOPRef<IOR> old(new IOR());
  // The version is given outright here, because the shorter call used above writes a 1.2 profile,
  // which does carry components.
  old->AddIIOPProfile(CDR::Version{1, 0}, "h", 1, kBinaryKey, sizeof kBinaryKey, nullptr, 0, err);
  IOPRef<IOR> old_back(Parse(StringOf(*old.get()), err));
  ASSERT_TRUE(old_back) << err.GetStatus();
  EXPECT_FALSE(old_back->GetCodeSets().present);

  using Writer = void (*)(CDROutputStream&);
  struct Case {
    const char* name;
    Writer components;
    bool present;
    std::uint32_t char_native;
    std::size_t char_conversions;
    std::uint32_t wchar_native;
    std::size_t wchar_conversions;
  };
  const Case cases[] = {
      {"little endian, several conversion sets, the second component ignored",
       [](CDROutputStream& b) {
         b.WriteULong(2);
         // In order these are the native char set, 2 conversion sets, the native wchar set
         // 0x00010106 and 1 conversion set. The first list has to be read in full to find where
         // the wchar part starts, hence the expected counts of 2 and 1.
         const std::initializer_list<std::uint32_t> info = {
             IOR::kCodeSetUTF8, 2, IOR::kCodeSetISO8859_1, 0x00010020, 0x00010106, 1,
             IOR::kCodeSetUTF16};
         WriteCodeSetsComponent(b, CDR::ByteOrder::kLittleEndian, info);
         WriteCodeSetsComponent(b, CDR::ByteOrder::kBigEndian,
                                {IOR::kCodeSetISO8859_1, 0, IOR::kCodeSetUTF16, 0});
       },
       true, IOR::kCodeSetUTF8, 2, 0x00010106, 1},
      {"a malformed one skipped, the next one kept",
       [](CDROutputStream& b) {
         b.WriteULong(2);
         // Cut at 9 octets, the component ends one octet into its char conversion count. It must
         // be dropped as a whole, so that no value of it mixes with the complete component after
         // it.
         WriteCodeSetsComponent(b, CDR::ByteOrder::kBigEndian, {IOR::kCodeSetUTF8, 0, 1}, 9);
         WriteCodeSetsComponent(b, CDR::ByteOrder::kBigEndian,
                                {IOR::kCodeSetISO8859_1, 1, IOR::kCodeSetUTF8, IOR::kCodeSetUTF16, 0});
       },
       true, IOR::kCodeSetISO8859_1, 1, IOR::kCodeSetUTF16, 0},
      {"a conversion count past the component",
       [](CDROutputStream& b) {
         b.WriteULong(1);
         // The count promises a million entries and none follow, so it has to be checked against
         // what is left before it is used.
         WriteCodeSetsComponent(b, CDR::ByteOrder::kBigEndian, {IOR::kCodeSetUTF8, 1000000});
       },
       false, 0, 0, 0, 0},
      {"an empty component", [](CDROutputStream& b) {
         b.WriteULong(1);
         b.WriteULong(IOR::kTagCodeSets);
         b.WriteOctetSequence(nullptr, 0);
       },
       false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDROutputStream out(CDR::ByteOrder::kBigEndian);
    out.WriteOctet(0);
    out.WriteString("IDL:Peer:1.0");
    out.WriteULong(1);
    WriteIIOPProfile(out, 1, 2, "peer.example", 2809, c.components);
    IOPRef<IOR> parsed(Parse(ToHex(out.Data(), out.Size()), err));
    ASSERT_TRUE(parsed) << err.GetStatus();
    // The profile must stay usable in each case: a bad code sets component costs only the code
    // sets, not the address or the key.
    ExpectSummary(*parsed.get(), "peer.example", 2809, 2);
    const IOR::CodeSets& sets = parsed->GetCodeSets();
    EXPECT_EQ(sets.present, c.present);
    // When no component was accepted, the native sets read as 0 and the lists are empty, so
    // nothing of a failed parse remains behind.
    EXPECT_EQ(sets.char_native, c.char_native);
    EXPECT_EQ(sets.char_conversion.size(), c.char_conversions);
    EXPECT_EQ(sets.wchar_native, c.wchar_native);
    EXPECT_EQ(sets.wchar_conversion.size(), c.wchar_conversions);
  }
}

// The OMG grammar spells the prefix <i><o><r>":" with either case of each
// letter: "The case for characters in a stringified IOR is not significant."
TEST(IORTest, PrefixCaseIsNotSignificant) {
  IOPRef<IOR> sample(SampleIOR());
  // Only the digits are kept, so each prefix below is put before the same octets and a different
  // result can come only from the prefix.
  const std::string digits = StringOf(*sample.get()).substr(4);
  for (const char* prefix : {"ior:", "Ior:", "iOr:", "IOR:"}) {
    SCOPED_TRACE(prefix);
    ErrorInfo err;
    IOPRef<IOR> parsed(Parse(prefix + digits, err));
    ASSERT_TRUE(parsed) << err.GetStatus();
    EXPECT_STREQ(parsed->GetTypeId(), "IDL:Echo:1.0");
    EXPECT_EQ(parsed->GetProfileCount(), 3u);
  }
}

TEST(IORTest, MalformedStringsAreInvalidObjectReferences) {
  IOPRef<IOR> sample(SampleIOR());
  const std::string valid = StringOf(*sample.get());
  const std::string digits = valid.substr(4);
  struct Case {
    const char* name;
    std::string text;
  };
  // The first rows break the text, the later ones the octets inside valid hex. Several of them
  // swap the first digit pair, which is the byte order octet, and keep the rest of a good
  // reference, so the change is the only thing wrong with them.
  const Case cases[] = {
      {"empty", ""},
      {"prefix alone", "IOR:"},
      {"prefix without its colon", "IOR" + digits},
      {"other prefix", "IOP:" + digits},
      {"prefix with a leading blank", " IOR:" + digits},
      {"odd digit count", valid + "0"},
      {"non-hex digit", "IOR:0g" + digits.substr(2)},
      {"blank inside", "IOR:00 " + digits.substr(2)},
      {"byte order 2", "IOR:02" + digits.substr(2)},
      {"byte order only", "IOR:01"},
      {"profile count past the end", Stringified(CDR::ByteOrder::kLittleEndian,
                                                 [](CDROutputStream& o) {
                                                   o.WriteString("IDL:A:1.0");
                                                   // No profile follows, so a reader that made room for
                                                   // this many before looking at what remains would ask
                                                   // for a huge amount of memory.
                                                   o.WriteULong(0x10000000u);
                                                 })},
      {"type id count past the end", Stringified(CDR::ByteOrder::kBigEndian,
                                                 [](CDROutputStream& o) {
                                                   // Added to the current offset, this count would wrap
                                                   // round in 32 bits and look small, so it has to be
                                                   // compared with the octets that remain.
                                                   o.WriteULong(0xFFFFFFFFu);
                                                   o.WriteULong(0);
                                                 })},
      {"type id not terminated", Stringified(CDR::ByteOrder::kBigEndian,
                                             [](CDROutputStream& o) {
                                               // The length of 2 covers just the two letters, and
                                               // CDR counts the closing zero as part of a string.
                                               // The profile count of 0 that follows is in order,
                                               // so only the missing terminator can cause the
                                               // refusal.
                                               o.WriteULong(2);
                                               o.WriteOctet('I');
                                               o.WriteOctet('D');
                                               o.WriteULong(0);
                                             })},
      {"profile octets past the end", Stringified(CDR::ByteOrder::kBigEndian,
                                                  [](CDROutputStream& o) {
                                                    o.WriteString("");
                                                    o.WriteULong(1);
                                                    o.WriteULong(kOtherTag);
                                                    // The profile claims 1000 octets and the input ends
                                                    // right after the claim.
                                                    o.WriteULong(1000);
                                                  })},
      {"IIOP profile cut short", Stringified(CDR::ByteOrder::kBigEndian,
                                             [](CDROutputStream& o) {
                                               o.WriteString("");
                                               o.WriteULong(1);
                                               o.WriteULong(IOR::kTagInternetIOP);
                                               // The host length is read at offset 4 from the
                                               // octets 0, 0, 50 and 'h', which gives 50 * 256 +
                                               // 104 = 12904, and no octets follow.
                                               const std::uint8_t body[] = {0, 1, 2,  0,
                                                                            0, 0, 50, 'h'};
                                               o.WriteOctetSequence(body, sizeof body);
                                             })},
      {"IIOP profile with a bad byte order", Stringified(CDR::ByteOrder::kBigEndian,
                                                         [](CDROutputStream& o) {
                                                           o.WriteString("");
                                                           o.WriteULong(1);
                                                           o.WriteULong(IOR::kTagInternetIOP);
                                                           // The order octet of an encapsulation is 0 or 1, so
                                                           // 7 leaves no way to read the rest.
                                                           const std::uint8_t body[] = {7, 1, 2};
                                                           o.WriteOctetSequence(body, sizeof body);
                                                         })},
      {"component count past the end", Stringified(CDR::ByteOrder::kBigEndian,
                                                   [](CDROutputStream& o) {
                                                     o.WriteString("");
                                                     o.WriteULong(1);
                                                     WriteIIOPProfile(o, 1, 2, "h", 1,
                                                                      [](CDROutputStream& b) {
                                                                        // A component takes at least 8 octets for its tag
                                                                        // and length, and 0x20000000 * 8 is 0x100000000,
                                                                        // which is 0 in 32 bits. A size check done by
                                                                        // multiplying in that width would let it through.
                                                                        b.WriteULong(0x20000000u);
                                                                      });
                                                   })},
      {"component octets past the end", Stringified(CDR::ByteOrder::kBigEndian,
                                                    [](CDROutputStream& o) {
                                                      o.WriteString("");
                                                      o.WriteULong(1);
                                                      WriteIIOPProfile(o, 1, 1, "h", 1,
                                                                       [](CDROutputStream& b) {
                                                                         // One component with tag 5 claims 64 octets and has
                                                                         // none. The tag is of no interest to the reader, but
                                                                         // even a component that is skipped must lie within
                                                                         // the profile.
                                                                         b.WriteULong(1);
                                                                         b.WriteULong(5);
                                                                         b.WriteULong(64);
                                                                       });
                                                    })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorInfo err;
    IOPRef<IOR> ior(Parse(c.text, err));
    EXPECT_FALSE(ior);
    EXPECT_EQ(err.GetStatus(), IOPStatus::kInvalidObjectReference);
  }
  ErrorInfo null_err;
  // A null pointer is a caller's mistake and gets its own status, whereas the empty string above
  // counts as a malformed reference.
  EXPECT_EQ(IOR::FromString(nullptr, null_err), nullptr);
  EXPECT_EQ(null_err.GetStatus(), IOPStatus::kBadArgument);
}

TEST(IORTest, EveryTruncationOfAStringIsRefused) {
  IOPRef<IOR> sample(SampleIOR());
  const std::string valid = StringOf(*sample.get());
  // This runs from the empty string through cut prefixes, half octets and whole missing octets.
  // Counts and lengths stand before their data, so a text that lost its tail promises more than it
  // holds, wherever the cut falls.
  for (std::size_t length = 0; length < valid.size(); ++length) {
    SCOPED_TRACE(length);
    ErrorInfo err;
    IOPRef<IOR> ior(Parse(valid.substr(0, length), err));
    EXPECT_FALSE(ior);
    EXPECT_EQ(err.GetStatus(), IOPStatus::kInvalidObjectReference);
  }
}

TEST(IORTest, StreamReadOfATruncatedStructIsMarshal) {
  IOPRef<IOR> sample(SampleIOR());
  CDROutputStream out;
  ASSERT_TRUE(sample->Write(out));
  // Unlike the stringified form, the struct in a stream has no order octet of its own, so the
  // reader must be told the order it was written in.
  CDRInputStream whole(out.Data(), out.Size(), out.Order());
  ErrorInfo err;
  IOPRef<IOR> read(IOR::Read(whole, err));
  ASSERT_TRUE(read);
  EXPECT_EQ(whole.Remaining(), 0u);
  // Dropping one octet leaves the last profile shorter than its length says. Read from a stream
  // this is a marshalling error, not the invalid reference status that the string form reports.
  CDRInputStream cut(out.Data(), out.Size() - 1, out.Order());
  IOPRef<IOR> none(IOR::Read(cut, err));
  EXPECT_FALSE(none);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kMarshal);
}

TEST(IORTest, NilReferenceRoundTrips) {
  IOPRef<IOR> nil(new IOR());
  EXPECT_TRUE(nil->IsNil());
  ErrorInfo err;
  IOPRef<IOR> parsed(Parse(StringOf(*nil.get()), err));
  // A nil reference is still an object, with an empty type id and no profiles, so a parse that
  // succeeds never needs to return null for it.
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsNil());
  EXPECT_FALSE(parsed->HasIIOPProfile());
  EXPECT_EQ(parsed->GetIIOPHost(), nullptr);
}

TEST(IORTest, BadProfilesAreRefusedAndChangeNothing) {
  IOPRef<IOR> ior(new IOR());
  ErrorInfo err;
  ior->AddIIOPProfile(nullptr, 1, kBinaryKey, sizeof kBinaryKey, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  ior->AddIIOPProfile("", 1, kBinaryKey, sizeof kBinaryKey, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  const std::uint8_t garbage[] = {0, 1, 2, 0xFF, 0xFF};
  // A profile added under the IIOP tag is parsed at once, unlike one of another tag. These octets
  // give an order and version 1.2 and then break off before a host can be read.
  ior->AddProfile(IOR::kTagInternetIOP, garbage, sizeof garbage, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kMarshal);
  // None of the three refused calls may leave an entry behind, so a caller can go on using the
  // reference after an error.
  EXPECT_EQ(ior->GetProfileCount(), 0u);
  EXPECT_FALSE(ior->HasIIOPProfile());
}

// ---------------------------------------------------------------- ObjRef

TEST(ObjRefTest, SettersCountTheirPartsAndRefuseNull) {
  ErrorInfo err;
  IOPRef<ObjRef> ref(new ObjRef(nullptr, err));
  IOPRef<ObjKey> first(new ObjKey("a", 1, err));
  IOPRef<ObjKey> second(new ObjKey("b", 1, err));
  IOPRef<IOR> ior(new IOR());
  ASSERT_FALSE(err.IsSet());

  ref->SetObjKey(first.get(), err);
  EXPECT_EQ(first->GetReferenceCount(), 2u);
  // The record takes a reference of its own to the new key and gives back the one it held on the
  // old, so the first key falls from 2 to 1, the test's own.
  ref->SetObjKey(second.get(), err);
  EXPECT_EQ(first->GetReferenceCount(), 1u);
  EXPECT_EQ(ref->GetObjKey(), second.get());
  ref->SetIOR(ior.get());
  EXPECT_EQ(ior->GetReferenceCount(), 2u);
  ref->SetInterfaceId("IDL:A:1.0", err);
  ref->SetImplementationId("_POA", err);
  ASSERT_FALSE(err.IsSet());

  // Null is refused before the old value is touched; the checks below find the second key and both
  // ids still in place.
  ref->SetObjKey(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  ref->SetInterfaceId(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  ref->SetImplementationId(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  EXPECT_EQ(ref->GetObjKey(), second.get());
  EXPECT_STREQ(ref->GetInterfaceId(), "IDL:A:1.0");
  EXPECT_STREQ(ref->GetImplementationId(), "_POA");

  // Destroying the record gives back its references, which leaves the key and the IOR with the
  // test's one each.
  ref.reset();
  EXPECT_EQ(second->GetReferenceCount(), 1u);
  EXPECT_EQ(ior->GetReferenceCount(), 1u);
}

TEST(ObjRefTest, ObjectCreatedForARecordHoldsOneReferenceToIt) {
  EXPECT_EQ(CORBA::Object::KAJ__Create(nullptr), nullptr);
  ErrorInfo err;
  IOPRef<ObjRef> ref(new ObjRef(nullptr, err));
  CORBA::Object_ptr object = CORBA::Object::KAJ__Create(ref.get());
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->KAJ__GetObjRef(), ref.get());
  EXPECT_EQ(ref->GetReferenceCount(), 2u);
  // The copy is counted on the object and not on the record, so the record stays at 2 until the
  // last release of the object.
  CORBA::Object_ptr copy = CORBA::Object::_duplicate(object);
  CORBA::release(object);
  EXPECT_EQ(ref->GetReferenceCount(), 2u);
  CORBA::release(copy);
  EXPECT_EQ(ref->GetReferenceCount(), 1u);
}

TEST(ObjRefTest, RecordFromAnIORDecodesOurKeysAndKeepsOthersPlain) {
  IOPRef<TesseraObjKey> key(new TesseraObjKey());
  key->SetKeyType(6);
  ASSERT_TRUE(key->SetOAId("\\_POA\\A"));
  // The id has a zero in the middle and is 4 octets long by its given length; taken as a C string
  // it would shrink to two.
  IOPRef<OID> oid(new OID("id\0x", 4, 1));
  key->SetOID(oid.get());
  ErrorInfo err;
  key->Encode(err);
  // This points into the key itself, and its contents change with each Encode. The altered
  // variants are therefore copied into vectors before the key is encoded again.
  const Encapsulation* encoded = key->GetEncapsulation();

  struct Case {
    const std::uint8_t* key;
    std::size_t length;
    bool ours;
  };
  // A peer's key that opens as ours do and then does not decode.
  const std::uint8_t lookalike[] = {0x01, 'K', 'A', 'J', 0x01, 0x00, 0x06, 0x07};
  // Our key's octets with a key type that does not exist, and with a
  // padding octet set: not keys of ours either, so kept as a peer's.
  Octets undefined_type(encoded->Data(), encoded->Data() + encoded->Length());
  // The octet at index 6 is the key type, which was set to 6 above. The rest stays valid, so the
  // type alone makes the key a foreign one.
  undefined_type[6] = 0;
  // With 3 octets in place of 4 the object id ends at 27 and one padding octet is needed to reach
  // 28. The longer id leaves no gap there to alter.
  IOPRef<OID> short_oid(new OID("id\0", 3, 1));
  key->SetOID(short_oid.get());
  key->Encode(err);
  Octets padded(encoded->Data(), encoded->Data() + encoded->Length());
  ASSERT_EQ(padded.size(), 32u);  // the object id ends at 27; the app id's count is at 28
  ASSERT_EQ(padded[27], 0);
  padded[27] = 1;
  // The first id is put back and encoded again because the cases below take their pointer and
  // length from the live key, and the decoded id is compared with this one.
  key->SetOID(oid.get());
  key->Encode(err);
  const Case cases[] = {{encoded->Data(), encoded->Length(), true},
                        {kBinaryKey, sizeof kBinaryKey, false},
                        {lookalike, sizeof lookalike, false},
                        {undefined_type.data(), undefined_type.size(), false},
                        {padded.data(), padded.size(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ours);
    IOPRef<IOR> ior(new IOR());
    ASSERT_TRUE(ior->SetTypeId("IDL:Echo:1.0"));
    ior->AddIIOPProfile("localhost", 5000, c.key, c.length, err);
    IOPRef<IOR> parsed(Parse(StringOf(*ior.get()), err));
    ASSERT_TRUE(parsed);
    IOPRef<ObjRef> ref(ObjRef::FromIOR(nullptr, parsed.get(), err));
    ASSERT_TRUE(ref) << err.GetStatus();
    EXPECT_STREQ(ref->GetInterfaceId(), "IDL:Echo:1.0");
    EXPECT_EQ(ref->GetIOR(), parsed.get());
    ASSERT_NE(ref->GetObjKey(), nullptr);
    TesseraObjKey* decoded = TesseraObjKey::DynamicCast(ref->GetObjKey());
    EXPECT_EQ(decoded != nullptr, c.ours);
    EXPECT_EQ(ref->GetObjKey()->IsZEV(), c.ours);
    // Whether or not the key was recognised, its octets must be kept exactly, since the peer that
    // made the key has to get back what it sent out.
    EXPECT_EQ(Octets(ref->GetObjKey()->GetEncapsulation()->Data(),
                     ref->GetObjKey()->GetEncapsulation()->Data() +
                         ref->GetObjKey()->GetEncapsulation()->Length()),
              Octets(c.key, c.key + c.length));
    if (decoded != nullptr) {
      EXPECT_STREQ(decoded->GetOAId(), "\\_POA\\A");
      EXPECT_TRUE(*decoded->GetOID() == *oid.get());
    }
  }
  ErrorInfo null_err;
  // A missing IOR is reported as a bad argument with no record made.
  EXPECT_EQ(ObjRef::FromIOR(nullptr, nullptr, null_err), nullptr);
  EXPECT_EQ(null_err.GetStatus(), IOPStatus::kBadArgument);
}

TEST(IORTest, FurtherAddressesTravelAsAlternateComponentsAndVersion10HasNone) {
  const std::uint8_t key[] = {'k', 'e', 'y'};
  const IOR::Address alternates[] = {{"::1", 7001}, {"backup.example", 7002}};
  IOPRef<IOR> ior(new IOR());
  ErrorInfo err;
  ior->AddIIOPProfile(CDR::Version{1, 2}, "127.0.0.1", 7000, key, sizeof key, alternates, 2, err);
  ASSERT_FALSE(err.IsSet());
  IOPString text;
  ASSERT_TRUE(ior->ToString(text, err));
  IOPRef<IOR> back(IOR::FromString(text.Get(), err));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetIIOPPort(), 7000);
  ASSERT_EQ(back->GetAlternateCount(), 2u);
  EXPECT_STREQ(back->GetAlternateHost(0), "::1");
  EXPECT_EQ(back->GetAlternatePort(0), 7001);
  EXPECT_STREQ(back->GetAlternateHost(1), "backup.example");
  EXPECT_EQ(back->GetAlternatePort(1), 7002);
  // An index past the last alternate gives null, so a caller may step through the hosts until none
  // is left.
  EXPECT_EQ(back->GetAlternateHost(2), nullptr);

  // A 1.0 profile ends after the key: no components, no alternates.
  IOPRef<IOR> old(new IOR());
  old->AddIIOPProfile(CDR::Version{1, 0}, "h", 1, key, sizeof key, nullptr, 0, err);
  ASSERT_FALSE(err.IsSet());
  EXPECT_EQ(old->GetIIOPVersion().minor, 0);
  EXPECT_EQ(old->GetAlternateCount(), 0u);
  // 4 + 2 + "h" (4 + 2) + port (2, after padding to 2) + key (4 + 3)
  EXPECT_LE(old->GetProfileLength(0), 24u);

  const IOR::Address empty[] = {{"", 1}};
  // The rows are an unsupported major version, an alternate with an empty host, and a count of 1
  // with no array behind it. Host, port and key are good in each, so the refusal can come only
  // from these values.
  const struct {
    CDR::Version version;
    const IOR::Address* alternates;
    std::size_t count;
  } bad[] = {{{2, 0}, nullptr, 0}, {{1, 2}, empty, 1}, {{1, 2}, nullptr, 1}};
  for (const auto& c : bad) {
    ErrorInfo e;
    IOPRef<IOR> refused(new IOR());
    refused->AddIIOPProfile(c.version, "h", 1, key, sizeof key, c.alternates, c.count, e);
    EXPECT_EQ(e.GetStatus(), IOPStatus::kBadArgument);
    // The alternates are checked before the profile is kept, so a bad one does not leave a profile
    // with the main address alone.
    EXPECT_EQ(refused->GetProfileCount(), 0u);
  }
}

}  // namespace
