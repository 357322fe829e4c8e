/*
 * Checks that a new ErrorInfo is unset and that kBadArgument later raises CORBA::BAD_PARAM.
 */
#include <gtest/gtest.h>

#include "orbcore/ErrorInfo.h"
#include "orbcore/IOPStatus.h"

TEST(ErrorInfoSmoke, EmptyWhenMade) {
  ErrorInfo err;
  EXPECT_FALSE(err.IsSet());
  err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
  EXPECT_TRUE(err.IsSet());
  EXPECT_THROW(err.RaiseExceptionIfError(), CORBA::BAD_PARAM);
}
