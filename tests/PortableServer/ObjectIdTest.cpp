// ObjectId, its holders and the string conversions. Buffers are sized
// exactly, so that the asan build catches any read or write past them.
#include <PortableServer/PortableServer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using PS = PortableServer;

namespace {

// A sequence owning an exact-size copy of the octets.
PS::ObjectId OwnedId(const std::vector<CORBA::Octet>& octets) {
  const auto n = static_cast<CORBA::ULong>(octets.size());
  CORBA::Octet* buffer = PS::ObjectId::allocbuf(n);
  if (n > 0) std::memcpy(buffer, octets.data(), n);
  return PS::ObjectId(n, n, buffer, 1);
}

std::vector<CORBA::Octet> Octets(const PS::ObjectId& id) {
  return std::vector<CORBA::Octet>(id.get_buffer(), id.get_buffer() + id.length());
}

// Frees the string on every path.
std::string ToString(const PS::ObjectId& id) {
  CORBA::String_var s = PS::ObjectId_to_string(id);
  return std::string(s.in());
}

TEST(ObjectIdConversionTest, StringToObjectIdKeepsTheTerminatingZero) {
  struct Case {
    const char* input;
    std::vector<CORBA::Octet> octets;
    std::string back;
  };
  const Case cases[] = {
      {"abc", {'a', 'b', 'c', 0}, "abc"},
      {"", {0}, ""},
      {nullptr, {0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input != nullptr ? c.input : "(null)");
    PS::ObjectId_var id = PS::string_to_ObjectId(c.input);
    EXPECT_EQ(id->length(), c.octets.size());
    EXPECT_EQ(id->maximum(), c.octets.size());
    EXPECT_EQ(id->release(), 1);
    EXPECT_EQ(Octets(*id), c.octets);
    EXPECT_EQ(ToString(*id), c.back);
  }
}

TEST(ObjectIdConversionTest, ObjectIdToStringDropsTheLastOctet) {
  struct Case {
    std::vector<CORBA::Octet> octets;
    const char* expected;  // null: BAD_PARAM
  };
  const Case cases[] = {
      {{}, nullptr},                // empty
      {{'a', 0, 'b', 0}, nullptr},  // zero inside
      {{0, 'a'}, nullptr},          // zero first
      {{'a', 'b', 'c'}, "ab"},      // no terminator: the last octet goes anyway
      {{'a', 'b', 'c', 0}, "abc"},
      {{'x'}, ""},  // one octet, never looked at
      {{0}, ""},
      {{'a', 0}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.octets));
    PS::ObjectId id = OwnedId(c.octets);
    if (c.expected == nullptr) {
      EXPECT_THROW(PS::ObjectId_to_string(id), CORBA::BAD_PARAM);
    } else {
      EXPECT_EQ(ToString(id), c.expected);
    }
    EXPECT_EQ(Octets(id), c.octets);  // the sequence is left alone
  }
  PS::ObjectId default_made;
  EXPECT_THROW(PS::ObjectId_to_string(default_made), CORBA::BAD_PARAM);
}

TEST(ObjectIdTest, ConstructionAndCopies) {
  PS::ObjectId empty;
  EXPECT_EQ(empty.maximum(), 0u);
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_EQ(empty.get_buffer(), nullptr);
  EXPECT_EQ(empty.release(), 1);

  PS::ObjectId sized(5);
  EXPECT_EQ(sized.maximum(), 5u);
  EXPECT_EQ(sized.length(), 0u);
  EXPECT_NE(sized.get_buffer(), nullptr);

  CORBA::Octet borrowed[3] = {'x', 'y', 'z'};
  PS::ObjectId view(3, 2, borrowed, 0);
  PS::ObjectId copy(view);
  EXPECT_NE(copy.get_buffer(), view.get_buffer());
  EXPECT_EQ(copy.maximum(), 3u);
  EXPECT_EQ(copy.release(), 1);
  EXPECT_EQ(Octets(copy), (std::vector<CORBA::Octet>{'x', 'y'}));
  copy[0] = 'q';
  EXPECT_EQ(borrowed[0], 'x');

  PS::ObjectId copy_of_empty(empty);
  EXPECT_EQ(copy_of_empty.length(), 0u);
}

TEST(ObjectIdTest, RefusesInconsistentBuffers) {
  CORBA::Octet octets[2] = {};
  EXPECT_THROW(PS::ObjectId(2, 3, octets, 0), CORBA::BAD_PARAM);   // length over maximum
  EXPECT_THROW(PS::ObjectId(4, 0, nullptr, 1), CORBA::BAD_PARAM);  // capacity without buffer
  PS::ObjectId none(0, 0, nullptr, 1);
  EXPECT_EQ(none.length(), 0u);
}

TEST(ObjectIdTest, LengthGrowsIntoANewBufferAndShrinksInPlace) {
  PS::ObjectId id(4);
  id.length(3);
  id[0] = 'a';
  id[1] = 'b';
  id[2] = 'c';
  id.length(10);
  EXPECT_EQ(id.maximum(), 10u);
  EXPECT_EQ(id.length(), 10u);
  EXPECT_EQ(std::memcmp(id.get_buffer(), "abc", 3), 0);
  const CORBA::Octet* buffer = id.get_buffer();
  id.length(2);
  EXPECT_EQ(id.maximum(), 10u);
  EXPECT_EQ(id.length(), 2u);
  EXPECT_EQ(id.get_buffer(), buffer);
  id.length(10);  // within maximum: the old octets are still there
  EXPECT_EQ(id[2], 'c');
}

TEST(ObjectIdTest, BorrowedBufferIsNeverFreedButReplaced) {
  // A stack buffer: freeing it would be caught by the asan build.
  CORBA::Octet borrowed[4] = {'k', 'e', 'y', 0};
  {
    PS::ObjectId grown(4, 4, borrowed, 0);
    grown.length(6);
    EXPECT_NE(grown.get_buffer(), borrowed);
    EXPECT_EQ(grown.release(), 1);
    EXPECT_EQ(std::memcmp(grown.get_buffer(), "key", 4), 0);

    PS::ObjectId assigned(4, 4, borrowed, 2);  // any value but 1 means "not ours"
    PS::ObjectId other = OwnedId({'n', 'e', 'w'});
    assigned = other;
    EXPECT_NE(assigned.get_buffer(), borrowed);
    EXPECT_EQ(assigned.release(), 1);
    EXPECT_EQ(Octets(assigned), (std::vector<CORBA::Octet>{'n', 'e', 'w'}));

    PS::ObjectId kept(4, 4, borrowed, 0);
    const PS::ObjectId& alias = kept;
    kept = alias;  // self-assignment changes nothing
    EXPECT_EQ(kept.get_buffer(), borrowed);
    EXPECT_EQ(kept.release(), 0);
  }
  EXPECT_EQ(std::memcmp(borrowed, "key", 4), 0);
}

TEST(ObjectIdTest, AssignmentFromEmptyLeavesAnEmptySequence) {
  PS::ObjectId target = OwnedId({'a', 'b'});
  PS::ObjectId empty;
  target = empty;
  EXPECT_EQ(target.length(), 0u);
  EXPECT_EQ(target.maximum(), 0u);
}

TEST(ObjectIdVarTest, OwnsDeepCopiesAndHandsOver) {
  PS::ObjectId_var a = PS::string_to_ObjectId("ab");
  PS::ObjectId_var b(a);
  ASSERT_NE(b.operator->(), nullptr);
  EXPECT_NE(b.operator->(), a.operator->());
  EXPECT_EQ(b[1], 'b');

  const PS::ObjectId_var& alias = a;
  a = alias;  // a deep copy of itself: contents survive
  EXPECT_EQ(Octets(*a), (std::vector<CORBA::Octet>{'a', 'b', 0}));

  PS::ObjectId_var empty;
  b = empty;
  EXPECT_EQ(b.operator->(), nullptr);
  PS::ObjectId_var copy_of_empty(empty);
  EXPECT_EQ(copy_of_empty.operator->(), nullptr);

  PS::ObjectId copied = a.in();
  EXPECT_EQ(copied.length(), 3u);
  EXPECT_THROW(empty.in(), CORBA::BAD_INV_ORDER);

  const PS::ObjectId& as_ref = a;  // how the mapping passes a held id to the POA
  EXPECT_EQ(as_ref.length(), 3u);

  PS::ObjectId* taken = a._retn();
  EXPECT_EQ(a.operator->(), nullptr);
  delete taken;
}

TEST(ObjectIdVarTest, OutEmptiesTheHolderForTheCallee) {
  PS::ObjectId_var v = PS::string_to_ObjectId("old");
  PS::ObjectId*& slot = v.out();
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(v.operator->(), nullptr);
  // Destroying it unfilled frees nothing twice (the asan build checks).

  PS::ObjectId_var w = PS::string_to_ObjectId("x");
  {
    PS::ObjectId_out out(w);
    EXPECT_EQ(w.operator->(), nullptr);
    out = PS::string_to_ObjectId("yz");
    EXPECT_EQ(out[1], 'z');
  }
  EXPECT_EQ(w->length(), 3u);

  PS::ObjectId* raw = nullptr;
  PS::ObjectId_out from_pointer(raw);
  from_pointer = PS::string_to_ObjectId("p");
  PS::ObjectId_var adopt(raw);
  EXPECT_EQ(adopt->length(), 2u);
}

}  // namespace
