/*
 * Checks the message built for each reason a region cannot be opened. describe_open_error takes
 * the result and the region's name and fills the values into the words of kOpenErrorWords, so a
 * brace left in the text means a placeholder was not replaced.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <zelk_core/open_error.hpp>

namespace zelk {
namespace {

TEST(OpenError, EveryReasonHasItsWordsWithEveryValueFilledIn) {
    for (const OpenErrorWords& row : kOpenErrorWords) {
        OpenResult r;
        r.error = row.error;
        const std::string words = describe_open_error(r, "/x");
        // Only `none` may have no words; a failure with an empty message would look like success.
        EXPECT_EQ(words.empty(), row.error == OpenError::none) << row.words;
        EXPECT_EQ(words.find('{'), std::string::npos) << words;
    }
}

TEST(OpenError, Words) {
    const auto words = [](OpenError error, int system_error = 0, uint64_t declared = 0,
                          uint64_t size = 0) {
        return describe_open_error(OpenResult{error, system_error, declared, size}, "/x");
    };
    EXPECT_EQ(words(OpenError::missing), "no shared-memory region named /x");
    EXPECT_EQ(words(OpenError::not_region), "/x is not a region of this format (version 2.0)");
    EXPECT_EQ(words(OpenError::no_access, EACCES), "cannot open /x: Permission denied");
    // With no system error recorded the text says so, instead of the C library's wording for errno
    // 0.
    EXPECT_EQ(words(OpenError::map_failed), "cannot map /x: unknown error");
    EXPECT_EQ(words(OpenError::truncated, 0, 8192, 4096),
              "/x is shorter than its header declares: 4096 bytes, 8192 declared");
    EXPECT_EQ(words(OpenError::bad_geometry, 0, 64),
              "/x has an invalid geometry: its header declares 64 bytes");
    // The table's size, cast to the enum, stands for a code without a row: it gets general words
    // and no read past the table.
    EXPECT_EQ(words(static_cast<OpenError>(std::size(kOpenErrorWords))), "cannot open /x");
}

}  // namespace
}  // namespace zelk
