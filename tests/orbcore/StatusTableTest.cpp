/*
 * Checks the path from a numeric status to a CORBA exception and back. A status set in an
 * ErrorInfo is looked up in a table that gives the repository id and completion, and raising it
 * throws the matching class with the status as minor code. The first tests compare fixed
 * expectations with that table and check the installed minor code table row by row. The later ones
 * carry exceptions through ErrorInfo and Environment, where ownership moves along with the error,
 * and end with how an exception is narrowed and named.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/StatusExceptionTable.h"
#include "orbcore/corba/CORBAEnvironment.h"
#include "orbcore/corba/CorbelMinorCodes.h"

namespace {

// The status is both the input and the minor code expected on the raised exception, so there is no
// separate minor field.
struct Expected {
  std::uint32_t status;
  const char* repository_id;
  CORBA::CompletionStatus completed;
};

// What a client must see for each status the adapter and POA layers set.
constexpr Expected kExpected[] = {
    {98618, "IDL:omg.org/CORBA/BAD_PARAM:1.0", CORBA::COMPLETED_NO},
    {98364, "IDL:omg.org/CORBA/NO_MEMORY:1.0", CORBA::COMPLETED_NO},
    {98426, "IDL:omg.org/CORBA/INTERNAL:1.0", CORBA::COMPLETED_NO},
    {98610, "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0", CORBA::COMPLETED_NO},
    {98720, "IDL:omg.org/CORBA/UNKNOWN:1.0", CORBA::COMPLETED_MAYBE},
    {99498, "IDL:omg.org/CORBA/OBJ_ADAPTER:1.0", CORBA::COMPLETED_NO},
    {99506, "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0", CORBA::COMPLETED_NO},
    {99522, "IDL:omg.org/CORBA/OBJ_ADAPTER:1.0", CORBA::COMPLETED_NO},
    {99530, "IDL:omg.org/CORBA/TRANSIENT:1.0", CORBA::COMPLETED_NO},
    {99538, "IDL:omg.org/CORBA/TRANSIENT:1.0", CORBA::COMPLETED_NO},
    {99546, "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0", CORBA::COMPLETED_NO},
    {99554, "IDL:omg.org/CORBA/OBJ_ADAPTER:1.0", CORBA::COMPLETED_NO},
    {99562, "IDL:omg.org/CORBA/OBJ_ADAPTER:1.0", CORBA::COMPLETED_NO},
    {99570, "IDL:omg.org/CORBA/TRANSIENT:1.0", CORBA::COMPLETED_NO},
    {99578, "IDL:omg.org/CORBA/OBJ_ADAPTER:1.0", CORBA::COMPLETED_NO},
    {99586, "IDL:omg.org/CORBA/OBJ_ADAPTER:1.0", CORBA::COMPLETED_NO},
    {99594, "IDL:omg.org/CORBA/OBJ_ADAPTER:1.0", CORBA::COMPLETED_NO},
    {97000, "IDL:omg.org/CORBA/MARSHAL:1.0", CORBA::COMPLETED_NO},
};

TEST(StatusTable, EveryStatusRaisesItsExceptionWithTheStatusAsMinor) {
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.status);
    ErrorInfo err;
    err.SetIOPErrorFromStatus(e.status);
    // The completion must be known as soon as the status is set, before anything is raised.
    EXPECT_EQ(err.GetCompleted(), e.completed);
    try {
      err.RaiseExceptionIfError();
      // Reached only if the raise returned; without it a status that throws nothing would pass, as
      // the checks sit in the catch block.
      ADD_FAILURE() << "nothing raised";
    } catch (const CORBA::SystemException& ex) {
      EXPECT_STREQ(ex.get_id(), e.repository_id);
      EXPECT_EQ(ex.minor(), e.status);
      EXPECT_EQ(ex.completed(), e.completed);
    }
  }
}

TEST(StatusTable, RowsAreUniqueAndNameStandardExceptions) {
  std::set<std::uint32_t> seen;
  for (const StatusMapping& row : kStatusExceptionTable) {
    SCOPED_TRACE(row.minor);
    // The insert reports false in second when the minor is already in the set, which is how a
    // duplicate row shows.
    EXPECT_TRUE(seen.insert(row.minor).second);
    EXPECT_TRUE(IOPCORBAMap::IsStandardSystemException(row.repository_id));
  }
}

// The installed table names every status once; the name is what
// MinorCodeName gives, and the exception's name matches its repository id.
TEST(StatusTable, EveryStatusHasAUniqueNameThatMinorCodeNameGives) {
  std::set<std::string> names;
  for (const Corbel::MinorCode& row : Corbel::kMinorCodes) {
    SCOPED_TRACE(row.minor);
    // Fatal on purpose: the lines below compare the name and build a std::string from it, which
    // must not be done with null.
    ASSERT_NE(row.name, nullptr);
    EXPECT_STRNE(row.name, "");
    // A row named like the fallback could not be told from a code that has no row.
    EXPECT_STRNE(row.name, Corbel::kUnlistedMinorCodeName);
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_STREQ(Corbel::MinorCodeName(row.minor), row.name);
    // Compares addresses, so the loop must bind each row by reference. If two rows shared a minor,
    // the lookup could return only one of them and the other would fail here.
    EXPECT_EQ(Corbel::FindMinorCode(row.minor), &row);
    // For example, the exception name BAD_PARAM must go with IDL:omg.org/CORBA/BAD_PARAM:1.0.
    EXPECT_EQ(std::string("IDL:omg.org/CORBA/") + row.exception + ":1.0", row.repository_id);
    EXPECT_STRNE(row.meaning, "");
  }
  EXPECT_EQ(Corbel::Minor::BadArgument, IOPStatus::kBadArgument);
  EXPECT_STREQ(Corbel::MinorCodeName(98618), "BadArgument");
}

TEST(StatusTable, UnlistedMinorCodeHasTheFallbackName) {
  // 98619 is one past the listed 98618, so a lookup that settles for the nearest row fails; 0 and
  // 0xFFFFFFFF are the ends of the 32-bit range.
  for (CORBA::ULong minor : {0u, 12345u, 98619u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(minor);
    EXPECT_EQ(Corbel::FindMinorCode(minor), nullptr);
    EXPECT_STREQ(Corbel::MinorCodeName(minor), Corbel::kUnlistedMinorCodeName);
  }
  EXPECT_STREQ(Corbel::kUnlistedMinorCodeName, "unlisted");
}

TEST(StatusTable, UnlistedStatusIsUnknownMaybe) {
  // An unlisted status still yields a mapping that can be read, so callers need no check for a
  // missing row.
  EXPECT_STREQ(FindStatusMapping(12345).repository_id, CORBA::UNKNOWN::kRepositoryId);
  EXPECT_THROW(IOPCORBAMap::ThrowExceptionFromStatus(12345), CORBA::UNKNOWN);
}

TEST(StatusTable, EmptyErrorRaisesNothing) {
  ErrorInfo err;
  EXPECT_NO_THROW(err.RaiseExceptionIfError());
}

// A user exception as generated code would define it.
class SampleUserException : public CORBA::UserException {
 public:
  static constexpr const char* kId = "IDL:Sample/Failed:1.0";
  SampleUserException() { KAJ__id(kId); }
  // Throws by the static type of this class; left to a base class, the throw would slice the
  // object and a handler for SampleUserException would not match.
  void _raise() const override { throw *this; }
  // Copies through the derived class, so the id and the code field both survive.
  CORBA::Exception* KAJ__clone() const override { return new SampleUserException(*this); }
  int code = 7;
};

TEST(IOPCORBAMap, UserExceptionKeepsItsIdAndIsRaisedAgainAsItself) {
  ErrorInfo err;
  SampleUserException raised;
  // Differs from the default 7, so an exception built anew instead of copied would be noticed.
  raised.code = 9;
  IOPCORBAMap::MapUserExceptionToErrorInfo(raised, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kUserException);
  ASSERT_NE(err.GetException(), nullptr);
  EXPECT_STREQ(err.GetException()->get_id(), SampleUserException::kId);
  try {
    err.RaiseExceptionIfError();
    ADD_FAILURE();
  } catch (const SampleUserException& e) {
    EXPECT_EQ(e.code, 9);
  }
}

TEST(IOPCORBAMap, SystemExceptionKeepsMinorAndCompletion) {
  struct Case {
    CORBA::ULong minor;
    std::uint32_t status;
  };
  // A minor that is one of our statuses for the same exception is kept as
  // the status; any other minor is carried by the exception copy.
  constexpr Case kCases[] = {{98618, 98618}, {5, IOPStatus::kSystemException}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.minor);
    ErrorInfo err;
    // The table gives 98618 COMPLETED_NO, so MAYBE comes back only if the exception's own
    // completion wins over the table's.
    IOPCORBAMap::MapSystemExceptionToErrorInfo(CORBA::BAD_PARAM(c.minor, CORBA::COMPLETED_MAYBE), err);
    EXPECT_EQ(err.GetStatus(), c.status);
    EXPECT_EQ(err.GetCompleted(), CORBA::COMPLETED_MAYBE);
    try {
      err.RaiseExceptionIfError();
      ADD_FAILURE();
    } catch (const CORBA::BAD_PARAM& e) {
      EXPECT_EQ(e.minor(), c.minor);
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_MAYBE);
    }
  }
}

TEST(IOPCORBAMap, ErrorInfoToEnvironmentAndBack) {
  ErrorInfo err;
  CORBA::Environment env;
  // An error that was never set must leave the environment without an exception.
  IOPCORBAMap::MapErrorInfoToEnvironment(err, env);
  EXPECT_EQ(env.exception(), nullptr);

  err.SetIOPErrorFromStatus(IOPStatus::kAdapterDiscarding);
  IOPCORBAMap::MapErrorInfoToEnvironment(err, env);
  // Takes the exception out of the environment, which holds none afterwards; the test then owns it
  // and deletes it at the end.
  CORBA::Exception* ex = env.KAJ__exception_assume();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(env.exception(), nullptr);
  ASSERT_NE(CORBA::TRANSIENT::_narrow(ex), nullptr);
  EXPECT_EQ(CORBA::SystemException::_narrow(ex)->minor(), IOPStatus::kAdapterDiscarding);
  EXPECT_EQ(CORBA::BAD_PARAM::_narrow(ex), nullptr);
  delete ex;
}

TEST(ErrorInfo, AssumeAndSetMoveTheErrorBetweenCarriers) {
  ErrorInfo from;
  from.SetIOPErrorFromStatus(IOPStatus::kQueueFull);
  ErrorInfo to;
  // Assuming the error empties the source carrier, so just one of the two holds it at a time.
  to.SetIOPError(from.AssumeIOPError());
  EXPECT_FALSE(from.IsSet());
  EXPECT_EQ(to.GetStatus(), IOPStatus::kQueueFull);
  to.Clear();
  EXPECT_FALSE(to.IsSet());
}

}  // namespace

TEST(CORBAException, NarrowChecksTheIdAndTheClass) {
  CORBA::BAD_PARAM bad(1, CORBA::COMPLETED_NO);
  // Narrowing gives back the same object, not a copy.
  EXPECT_EQ(CORBA::BAD_PARAM::_narrow(&bad), &bad);
  EXPECT_EQ(CORBA::TRANSIENT::_narrow(&bad), nullptr);
  // A copy sliced to SystemException keeps the id but is not a BAD_PARAM.
  CORBA::SystemException sliced = bad;
  EXPECT_STREQ(sliced.get_id(), CORBA::BAD_PARAM::kRepositoryId);
  EXPECT_EQ(CORBA::BAD_PARAM::_narrow(&sliced), nullptr);
  // A null id reads back as an empty string, and narrowing such an exception must fail without
  // reading through null.
  sliced.KAJ__id(nullptr);
  EXPECT_STREQ(sliced.get_id(), "");
  EXPECT_EQ(CORBA::BAD_PARAM::_narrow(&sliced), nullptr);
}

TEST(CORBAException, NameIsTheUnscopedNameWithoutVersion) {
  EXPECT_STREQ(CORBA::BAD_PARAM()._name(), "BAD_PARAM");
  CORBA::SystemException plain;
  // The name is what lies between the last slash and the version's colon, here Failure.
  plain.KAJ__id("IDL:Module/Inner/Failure:1.2");
  EXPECT_STREQ(plain._name(), "Failure");
  // With neither slash nor colon in the id, the whole text is the name.
  plain.KAJ__id("NoPrefix");
  EXPECT_STREQ(plain._name(), "NoPrefix");
}
