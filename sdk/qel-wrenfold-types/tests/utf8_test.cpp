/*
 * Checks utf8::check and to_string_lossy on a table of inputs. check gives nullopt for valid
 * input, or a Utf8Error whose first value is the index of the first bad byte; its second value is
 * absent when the input ends mid-sequence. to_string_lossy returns valid input unchanged and
 * otherwise the text each case expects. The display text of the truncated form is pinned too.
 */
#include "qel_wrenfold_types/utf8.h"

#include <gtest/gtest.h>

namespace qel_wrenfold_types::utf8 {
namespace {

TEST(Utf8, FirstInvalidPlace) {
    struct Case {
        std::string_view bytes;
        std::optional<Utf8Error> error;
        std::string_view lossy;
    };
    const Case cases[] = {
        {"plain", std::nullopt, "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", std::nullopt, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"f\xff", Utf8Error{1, 1}, "f\xEF\xBF\xBD"},
        {"\xC0\xAF", Utf8Error{0, 1}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong
        {"a\xED\xA0\x80", Utf8Error{1, 1}, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"ab\xE2\x82", Utf8Error{2, std::nullopt}, "ab\xEF\xBF\xBD"},                 // truncated at the end
        {"\xE2\x28\xA1", Utf8Error{0, 1}, "\xEF\xBF\xBD(\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", Utf8Error{0, 1}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        // The raw input bytes are streamed into the failure message for the case that failed.
        EXPECT_EQ(check(c.bytes), c.error) << c.bytes;
        EXPECT_EQ(to_string_lossy(c.bytes), c.lossy) << c.bytes;
    }
    EXPECT_EQ(error::display_string(Utf8DecodeError(Utf8Error{2, std::nullopt})),
              "incomplete utf-8 byte sequence from index 2");
}

}  // namespace
}  // namespace qel_wrenfold_types::utf8
