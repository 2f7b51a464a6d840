/*
 * Checks the Base64 decoder against a table of texts, then checks what a failed call leaves
 * behind. The table expects the input to be read as one stream of 6-bit values, with line breaks,
 * spaces and '=' skipped wherever they stand and characters such as tab, '-' and '_' refused.
 */
#include "job/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

struct Base64Case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::uint8_t> bytes;  // compared only when ok
};

class DecodeBase64 : public testing::TestWithParam<Base64Case> {};

TEST_P(DecodeBase64, Decodes)
{
    std::vector<std::uint8_t> output{0xaa, 0xbb};  // stale content must go
    const bool ok = decodeBase64(GetParam().text, output);
    ASSERT_EQ(ok, GetParam().ok);
    if (ok) {
        EXPECT_EQ(output, GetParam().bytes);
    }
}

// Each letter carries 6 bits and a byte needs 8. "TWFu" is 19, 22, 5, 46, which makes 24 bits or
// three bytes; "T" alone succeeds with no output, and "TQ" gives one byte and drops 4 bits. The
// zero-byte case passes its length of 4, since the literal alone would end at "TW".
INSTANTIATE_TEST_SUITE_P(Cases, DecodeBase64, testing::Values(
    Base64Case{"empty", "", true, {}},
    Base64Case{"only_skipped_bytes", "\r\n = =", true, {}},
    Base64Case{"four_chars_three_bytes", "TWFu", true, {'M', 'a', 'n'}},
    Base64Case{"two_chars_padded", "TQ==", true, {'M'}},
    Base64Case{"two_chars_unpadded", "TQ", true, {'M'}},
    Base64Case{"single_char", "T", true, {}},
    Base64Case{"three_chars", "TWE", true, {'M', 'a'}},
    Base64Case{"whole_alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true,
        {0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f, 0x41, 0x14, 0x93, 0x51,
         0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f, 0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a,
         0xab, 0xb2, 0xdb, 0xaf, 0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf}},
    Base64Case{"line_breaks_and_spaces_inside_groups", "T W\r\nF\nu\r", true, {'M', 'a', 'n'}},
    Base64Case{"padding_in_the_middle_is_skipped", "TW=Fu", true, {'M', 'a', 'n'}},
    // "TQ==" leaves 4 bits pending; they carry into "TQ==" again: the stream
    // is TQTQ, i.e. 0x4d 0x04 0xd0, not two separate 'M's.
    Base64Case{"two_padded_groups_form_one_stream", "TQ==TQ==", true, {0x4d, 0x04, 0xd0}},
    Base64Case{"tab_rejected", "TW\tFu", false, {}},
    Base64Case{"url_safe_minus_rejected", "TW-u", false, {}},
    Base64Case{"url_safe_underscore_rejected", "TW_u", false, {}},
    Base64Case{"non_ascii_rejected", "TW\xc3\xa9", false, {}},
    Base64Case{"zero_byte_rejected", std::string("TW\0u", 4), false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The eight characters before '-' give six bytes, and the valid group after it adds nothing.
// Output is not empty after a failure, so a caller has to look at the result.
TEST(DecodeBase64, FailureKeepsOnlyThePrefixDecodedBeforeTheBadByte)
{
    std::vector<std::uint8_t> output;
    EXPECT_FALSE(decodeBase64("TWFuTWFu-TWFu", output));
    EXPECT_EQ(output, (std::vector<std::uint8_t>{'M', 'a', 'n', 'M', 'a', 'n'}));
}

}  // namespace
}  // namespace tarvo
