// A typed error compares by its kind alone, as its callers decide: a comparison that took in the
// message would let a rewording change what a caller does.
#include "error/typed_error.h"

#include <gtest/gtest.h>

#include <concepts>

namespace brisel_core::error {
namespace {

enum class Failure { Refused, Gone };
using Error = TypedError<Failure>;

// Errors compare (results holding them do too); what the comparison answers is checked below.
static_assert(std::equality_comparable<Error>);

TEST(TypedError, ComparesByKindAlone) {
  EXPECT_EQ(Error(Failure::Refused, "the receiver refused it"), Error(Failure::Refused, "refused, worded otherwise"));
  EXPECT_NE(Error(Failure::Refused, "same words"), Error(Failure::Gone, "same words"));
}

}  // namespace
}  // namespace brisel_core::error
