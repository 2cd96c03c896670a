#include "common/share/tstrings.h"

#include "common/diagnostics/PmkError.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace tstrings;

TEST(UnsafeFormat, FormatsLikePrintf) {
    EXPECT_EQ(unsafe_format("%s=%d (%04u)", "x", -3, 7u), "x=-3 (0007)");
}
