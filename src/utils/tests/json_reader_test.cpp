/*
 * Tests the JSON reader and writer helpers: read_sample binds a Sample's members to a field table,
 * reads one struct from an object or an array, then calls finish to refuse anything after it. The
 * tables fix each error message and the place it reports, Value mode's placeless messages, the
 * nesting bound, u8 range checks, string quoting and float description.
 */
#include "utils/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace varnhold::utils::json {
namespace {

// A record like the command arguments: two required members and one optional boolean.
struct Sample {
    std::string name;
    bool flag = false;
    std::optional<bool> choice;
};

// The first flag of each field marks a member that may be absent; finish is what turns text after
// the value into a trailing-characters error.
Read<Sample> read_sample(std::string_view text, Reader::Mode mode = Reader::Mode::Text) {
    Sample s;
    const std::array<Reader::Field, 3> fields{{
        {"name", false, false, into(s.name)},
        {"flag", false, false, into(s.flag)},
        {"choice", true, false, into(s.choice)},
    }};
    Reader reader(text, mode);
    if (auto r = reader.read_struct("Sample", fields); !r) return tl::unexpected(r.error());
    if (auto r = reader.finish(); !r) return tl::unexpected(r.error());
    return s;
}

// A null reason means the input must be accepted.
struct Case {
    const char* input;
    const char* reason;  // nullptr: accepted
};

TEST(JsonReader, RecordReasonsCarryTheirPlace) {
    // The place is the line plus the count of characters consumed on it. Scalars are read before
    // their type is judged, so {"name":1} reports column 9, the digit; containers are only looked
    // at, so the array case reports column 8, the colon before it. A missing member is reported at
    // the closing brace, once the whole object is read. Unknown members are skipped however deep,
    // names match case by case, and a wrong type in a present member is reported before a missing
    // one.
    const Case cases[] = {
        // accepted forms
        {R"({"name":"a","flag":true})", nullptr},
        {R"({"flag":false,"name":"a","choice":null,"other":{"deep":[1,2.5,"x",null]}})", nullptr},
        {" \n\t{\"name\":\"a\",\"flag\":true}\r\n ", nullptr},
        {R"(["a",true,false])", nullptr},
        // missing and repeated members
        {"{}", "missing field `name` at line 1 column 2"},
        {R"({"name":"a"})", "missing field `flag` at line 1 column 12"},
        {R"({"Name":"a","flag":true})", "missing field `name` at line 1 column 24"},
        {R"({"name":"a","name":"b","flag":true})", "duplicate field `name` at line 1 column 18"},
        // wrong kinds: scalars are consumed first, containers only looked at
        {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"({"name":-12})", "invalid type: integer `-12`, expected a string at line 1 column 11"},
        {R"({"name":1.5e1})", "invalid type: floating point `15.0`, expected a string at line 1 column 13"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":["x"]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"name":"a","flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 24"},
        {R"({"name":"a","flag":{}})", "invalid type: map, expected a boolean at line 1 column 19"},
        {R"({"flag":"x"})",
         "invalid type: string \"x\", expected a boolean at line 1 column 11"},  // type before missing
        {"\"text\"", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
        {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
        {"{\n  \"name\": \"a\",\n  \"flag\": 7\n}",
         "invalid type: integer `7`, expected a boolean at line 3 column 11"},
        // array form
        {"[]", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements at line 1 column 5"},
        {R"(["a",true])", "invalid length 2, expected struct Sample with 3 elements at line 1 column 10"},
        {R"(["a",true,null,1])", "trailing characters at line 1 column 16"},
        // syntax
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"name":"a","flag":true} x)", "trailing characters at line 1 column 26"},
        {R"({"name":"a","flag":true,})", "trailing comma at line 1 column 25"},
        {R"({"name":"a" "flag":true})", "expected `,` or `}` at line 1 column 13"},
        {R"({"name" "a"})", "expected `:` at line 1 column 9"},
        {R"({name:"a"})", "key must be a string at line 1 column 2"},
        {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
        {"{\"name\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
        {R"({"name":"a","flag":tru})", "expected ident at line 1 column 23"},
        {R"({"name":"a","flag":true,"x":01})", "invalid number at line 1 column 30"},
        {R"({"name":"a","flag":true,"x":1e999})", "number out of range at line 1 column 33"},
    };
    // A trailing comma shows at the brace after it: in that case the closing brace is the 25th
    // character.
    for (const auto& c : cases) {
        auto r = read_sample(c.input);
        if (c.reason == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.input << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value()) << c.input;
            EXPECT_EQ(r.error().message, c.reason) << c.input;
        }
    }
}

// Escapes decode to UTF-8, a surrogate pair joining into one four-byte character, and an escaped
// slash becomes a plain one.
TEST(JsonReader, ReadsValuesAndEscapes) {
    auto r = read_sample(R"({"name":"a\"b\\c\/\n\u00e9\ud83d\ude00","flag":true,"choice":false})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->name, "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE(r->flag);
    EXPECT_EQ(r->choice, false);

    auto s = read_sample(R"({"choice":null,"name":"","flag":false})");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->choice, std::nullopt);
}

TEST(JsonReader, RefusesBrokenSurrogates) {
    // A lone high or low surrogate, a high one followed by a non-surrogate escape, and a bad hex
    // digit are each refused.
    for (const char* input : {R"({"name":"\ud83d"})", R"({"name":"\ud83dx"})", R"({"name":"\ude00"})",
                              R"({"name":"\ud83d\u0041"})", R"({"name":"\u12G4"})"}) {
        auto r = read_sample(input);
        EXPECT_FALSE(r.has_value()) << input;
    }
}

// Value mode drops the place, and an array with too many elements is counted in full rather than
// stopped at the first extra one.
TEST(JsonReader, ValueModeHasNoPlaceAndCountsSurplus) {
    const Case cases[] = {
        {"{}", "missing field `name`"},
        {R"({"name":1})", "invalid type: integer `1`, expected a string"},
        {"[]", "invalid length 0, expected struct Sample with 3 elements"},
        {R"(["a",true,null,1,2])", "invalid length 5, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto r = read_sample(c.input, Reader::Mode::Value);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message, c.reason) << c.input;
    }
}

TEST(JsonReader, ValueModeCountsTheSurplusOfARecordWithoutMembers) {
    // A nested container counts as one element, so the second case has length 2.
    const Case cases[] = {
        {"[1]", "invalid length 1, expected fewer elements in array"},
        {R"([{"a":[1]},"b"])", "invalid length 2, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        Reader reader(c.input, Reader::Mode::Value);
        auto r = reader.read_struct("Empty", {});
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message, c.reason) << c.input;
    }
    Reader empty("[]", Reader::Mode::Value);
    EXPECT_TRUE(empty.read_struct("Empty", {}).has_value());
}

TEST(JsonReader, NestingIsBounded) {
    // Two hundred nested arrays exceed the reader's bound; only the phrase is checked, not where
    // it is reported.
    std::string deep = R"({"name":"a","flag":true,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto r = read_sample(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonReader, U8Range) {
    // read_u8 reads a whole document as one number: 256 and -1 have the right type but are out of
    // range, while 1.0 and a string have the wrong type.
    const Case cases[] = {
        {"0", nullptr},
        {"255", nullptr},
        {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        {"1.0", "invalid type: floating point `1.0`, expected u8 at line 1 column 3"},
        {"\"1\"", "invalid type: string \"1\", expected u8 at line 1 column 3"},
    };
    for (const auto& c : cases) {
        Reader reader(c.input);
        auto v = reader.read_u8();
        if (c.reason == nullptr) {
            EXPECT_TRUE(v.has_value()) << c.input;
        } else {
            ASSERT_FALSE(v.has_value()) << c.input;
            EXPECT_EQ(v.error().message, c.reason);
        }
    }
}

TEST(JsonWriter, QuotesWithTheRequiredEscapesOnly) {
    std::string out;
    static constexpr char k_input[] = "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9";
    append_quoted(out, std::string_view(k_input, sizeof k_input - 1));
    EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"");
}

TEST(JsonWriter, DescribesFloatsPositionally) {
    // Floats are written without an exponent and with at least one fractional digit, so 1e20
    // prints all 21 digits and 2 prints as 2.0.
    EXPECT_EQ(describe_float(2.0), "2.0");
    EXPECT_EQ(describe_float(1.5), "1.5");
    EXPECT_EQ(describe_float(-0.25), "-0.25");
    EXPECT_EQ(describe_float(1e20), "100000000000000000000.0");
    EXPECT_EQ(describe_float(1e-4), "0.0001");
}

}  // namespace
}  // namespace varnhold::utils::json
