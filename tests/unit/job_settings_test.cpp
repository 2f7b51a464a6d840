/*
 * Pins how settings are found in a job's text by searching for quoted keys rather than by parsing
 * JSON. The lookups for a number, a flag and the chain's array are tried on well-formed and broken
 * text, and loadJobSettings is checked for the defaults and limits it puts on top of them. In the
 * number and flag lookups the first occurrence of the quoted key decides, even when it is nested
 * or is really a string value. The last test covers the step before all this, reading the file's
 * bytes unchanged.
 */
#include "job/job_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvo {
namespace {

struct NumberCase {
    const char* name;
    std::string text;
    double expected;
};

class LookupJobNumber : public testing::TestWithParam<NumberCase> {};

// The fallback is -7, a number no row contains, so that result means the lookup gave up and did
// not read a value.
TEST_P(LookupJobNumber, FindsTheNumberAfterTheFirstQuotedKey)
{
    EXPECT_EQ(lookupJobNumber(GetParam().text, "sample_rate", -7.0), GetParam().expected);
}

// Colons and whitespace after the key are skipped in any number, even none. What follows must
// start a number: in key_first_as_string_value a comma comes next, so the fallback is returned and
// the real key further on is not tried. The closing quote is part of the match, which keeps
// sample_rate_hz out. Only the convertible front counts, so "1-2" gives 1 and "0x10" gives 0, but
// a value outside the range of double, too large or too small, gives the fallback.
INSTANTIATE_TEST_SUITE_P(Cases, LookupJobNumber, testing::Values(
    NumberCase{"plain", R"({"sample_rate": 48000})", 48000.0},
    NumberCase{"decimal", R"({"sample_rate": 48000.9})", 48000.9},
    NumberCase{"exponent", R"({"sample_rate": 4.8e4})", 48000.0},
    NumberCase{"no_space", R"({"sample_rate":96000})", 96000.0},
    NumberCase{"doubled_colon_and_gaps", "{\"sample_rate\" :\t: \r\n 22050}", 22050.0},
    NumberCase{"missing_colon", R"({"sample_rate" 11025})", 11025.0},
    NumberCase{"string_value", R"({"sample_rate": "48000"})", -7.0},
    NumberCase{"overflowing_exponent", R"({"sample_rate": 1e999})", -7.0},
    NumberCase{"lone_minus", R"({"sample_rate": -})", -7.0},
    NumberCase{"convertible_prefix_only", R"({"sample_rate": 1-2})", 1.0},
    NumberCase{"zero", R"({"sample_rate": 0})", 0.0},
    NumberCase{"negative", R"({"sample_rate": -1})", -1.0},
    NumberCase{"null", R"({"sample_rate": null, "x": {"sample_rate": 8000}})", -7.0},
    NumberCase{"absent", R"({"rate": 8000})", -7.0},
    NumberCase{"longer_key_is_not_the_key", R"({"sample_rate_hz": 8000})", -7.0},
    NumberCase{"nested_key_counts", R"({"a": {"sample_rate": 32000}})", 32000.0},
    NumberCase{"key_first_as_string_value", R"({"name": "sample_rate", "sample_rate": 8000})", -7.0},
    NumberCase{"ends_after_key", "{\"sample_rate\": ", -7.0},
    NumberCase{"letters_only_run", R"({"sample_rate": e5})", -7.0},
    NumberCase{"hex_is_not_read", R"({"sample_rate": 0x10})", 0.0},
    NumberCase{"underflow_is_a_range_error", R"({"sample_rate": 1e-999})", -7.0}),
    [](const auto& info) { return std::string(info.param.name); });

struct SettingsCase {
    const char* name;
    std::string text;
    std::int32_t rate;
    std::int32_t block;
};

class LoadJobSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(LoadJobSettings, TruncatesAndClamps)
{
    const JobSettings settings = loadJobSettings(GetParam().text);
    EXPECT_EQ(settings.jobSampleRate, GetParam().rate);
    EXPECT_EQ(settings.jobBlockSize, GetParam().block);
}

// The two settings treat bad values differently. A rate that does not fit int32 falls back to
// 44100, and one that fits is kept even at 0 or below; 2147483647.5 still fits because its
// fraction is cut first. A block size is forced into 32 to 256 instead: 1024 gives 256 and -5
// gives 32.
INSTANTIATE_TEST_SUITE_P(Cases, LoadJobSettings, testing::Values(
    SettingsCase{"defaults", "{}", 44100, 256},
    SettingsCase{"rate_truncated", R"({"sample_rate": 48000.9})", 48000, 256},
    SettingsCase{"rate_negative_truncated_toward_zero", R"({"sample_rate": -1.9})", -1, 256},
    SettingsCase{"rate_zero_kept", R"({"sample_rate": 0})", 0, 256},
    SettingsCase{"rate_beyond_int32_falls_back", R"({"sample_rate": 3e9})", 44100, 256},
    SettingsCase{"rate_below_int32_falls_back", R"({"sample_rate": -3e9})", 44100, 256},
    SettingsCase{"rate_int32_max_kept", R"({"sample_rate": 2147483647.5})", 2147483647, 256},
    SettingsCase{"block_above_limit", R"({"block_size": 1024})", 44100, 256},
    SettingsCase{"block_below_limit", R"({"block_size": 16})", 44100, 32},
    SettingsCase{"block_negative", R"({"block_size": -5})", 44100, 32},
    SettingsCase{"block_just_below_32", R"({"block_size": 31.5})", 44100, 32},
    SettingsCase{"block_fraction_cut", R"({"block_size": 100.9})", 44100, 100},
    SettingsCase{"block_256_fraction", R"({"block_size": 256.7})", 44100, 256},
    SettingsCase{"block_key_first_as_string_value", R"({"k": "block_size", "block_size": 64})", 44100, 256}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChainCase {
    const char* name;
    std::string text;
    std::string expected;
};

class ExtractChainText : public testing::TestWithParam<ChainCase> {};

TEST_P(ExtractChainText, CutsTheBracketedArray)
{
    EXPECT_EQ(extractChainText(GetParam().text), GetParam().expected);
}

// The cut starts at the first "[" after the key, even if it opens another key's array, and ends
// where the bracket count returns to zero. Quotes are not considered: the "]" in "a]b" ends the
// cut early, and the "[" in "a[b" leaves the count at 1 at the end of the text, which gives an
// empty result.
INSTANTIATE_TEST_SUITE_P(Cases, ExtractChainText, testing::Values(
    ChainCase{"absent", R"({"sample_rate": 1})", ""},
    ChainCase{"empty_array", R"({"fx_chain": []})", "[]"},
    ChainCase{"nested_arrays_stay_inside", R"({"fx_chain": [{"a": [1, [2]]}, 3], "x": [4]})",
              R"([{"a": [1, [2]]}, 3])"},
    ChainCase{"null_then_other_array", R"({"fx_chain": null, "other": [1, 2]})", "[1, 2]"},
    ChainCase{"bracket_inside_path_ends_early", R"({"fx_chain": [{"path": "a]b"}]})", R"([{"path": "a])"},
    ChainCase{"unclosed_bracket_in_path", R"({"fx_chain": [{"path": "a[b"}]})", ""},
    ChainCase{"no_bracket_after_key", R"({"fx_chain": {}})", ""},
    ChainCase{"unterminated", R"({"fx_chain": [[])", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The opt-in to the wake-ups: only a literal true after the first key.
TEST(LookupJobFlag, OnlyTheFirstKeyFollowedByTrueOptsIn)
{
    EXPECT_TRUE(loadJobSettings(R"({"wake_ups": true, "fx_chain": []})").wakeUps);
    EXPECT_TRUE(lookupJobFlag("\"wake_ups\":\n\ttrue", "wake_ups"));
    // The repeated key shows that a first false is final: the later true is not looked at.
    for (const char* text : {R"({"fx_chain": []})", R"({"wake_ups": false})", R"({"wake_ups": "true"})",
                             R"({"wake_ups": 1})", R"({"wake_ups": false, "wake_ups": true})",
                             R"({"Wake_ups": true})", R"({"wake_ups": tru})"})
        EXPECT_FALSE(loadJobSettings(text).wakeUps) << text;
}

TEST(LoadJobSettings, Utf16TextFindsNoKey)
{
    const std::string utf8 = R"({"sample_rate": 48000, "block_size": 64, "fx_chain": []})";
    std::string utf16 = "\xff\xfe";
    // Each ASCII character followed by a zero byte is its UTF-16LE form, after the byte order mark
    // above. The quoted keys then never occur as adjacent bytes, so every setting keeps its
    // default.
    for (const char c : utf8)
        utf16.append({c, '\0'});
    const JobSettings settings = loadJobSettings(utf16);
    EXPECT_EQ(settings.jobSampleRate, 44100);
    EXPECT_EQ(settings.jobBlockSize, 256);
    EXPECT_EQ(settings.chainText, "");
}

TEST(ReadJobText, ReturnsTheBytesAsStored)
{
    const auto dir = std::filesystem::temp_directory_path() / ("tarvo_job_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "job.json";
    // The length is given because the text holds a zero byte, where the constructor would
    // otherwise stop: 3 bytes of mark, 7 of JSON, 2 of line end, the zero and 4 of tail make 17.
    const std::string bytes = std::string("\xef\xbb\xbf{\"a\":1}\r\n\0tail", 17);
    {
        // Binary mode keeps Windows from rewriting the line end, and the enclosing block closes
        // the file, flushing it, before it is read back.
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(readJobText(path.string()), bytes);

    const auto empty = dir / "empty.json";
    std::ofstream(empty, std::ios::binary).close();
    // An empty file, a missing one and a directory all give an empty string, so the result alone
    // does not tell them apart.
    EXPECT_EQ(readJobText(empty.string()), "");
    EXPECT_EQ(readJobText((dir / "missing.json").string()), "");
    EXPECT_EQ(readJobText(dir.string()), "");  // a directory reads as nothing
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvo
