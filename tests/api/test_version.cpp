// The version of project() in CMakeLists.txt, the header's macros and the
// text of dp_version() are one and the same.
#include <gtest/gtest.h>

#include <string>

#include "dataplane.h"

namespace {

TEST(Version, HeaderMacrosSpellTheProjectVersion) {
    const std::string from_macros = std::to_string(VANTREL_VERSION_MAJOR) + "." +
                                    std::to_string(VANTREL_VERSION_MINOR) + "." +
                                    std::to_string(VANTREL_VERSION_PATCH);
    EXPECT_EQ(from_macros, DP_PROJECT_VERSION);
    EXPECT_STREQ(VANTREL_VERSION_STRING, DP_PROJECT_VERSION);
}

TEST(Version, LibraryReportsTheProjectVersion) {
    ASSERT_NE(dp_version(), nullptr);
    EXPECT_STREQ(dp_version(), DP_PROJECT_VERSION);
}

}  // namespace
