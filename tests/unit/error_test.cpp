/*
 * Checks how context wraps an error: the text added last is read first, and the original cause
 * stays innermost.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(Error, ContextGoesOutsideAndOutermostIsWhatUsersSee) {
    Error error = Error("disk full").context("write chunk").context("impossible d'enregistrer");
    EXPECT_EQ(error.outermost(), "impossible d'enregistrer");
    EXPECT_EQ(error.full(), "impossible d'enregistrer: write chunk: disk full");
}

TEST(Error, WithContextLeavesSuccessAlone) {
    Result<int> ok = 3;
    EXPECT_EQ(with_context(ok, "never shown").value(), 3);
    Result<int> failed = fail("cause");
    auto wrapped = with_context(failed, "outer");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().outermost(), "outer");
    // The chain runs from the outermost text inwards, so its last entry is the cause.
    EXPECT_EQ(wrapped.error().chain().back(), "cause");
}

}  // namespace
}  // namespace varnel
