/*
 * Tests the streaming JSON writer and round-trips its output through the tokenizer. Writing starts
 * from a JsonValueWriter over a caller's string. start_object and start_array return writers whose
 * key() or value() gives the writer for the next value, and finish() closes the container. The
 * round-trip tests build random documents of strings and random numbers, then check that the
 * tokens read back carry the same text or Number.
 */
#include "qel_wrenfold_json/serialize.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "qel_wrenfold_json/deserialize.h"
#include "qel_wrenfold_json/escape.h"

namespace qel_wrenfold_json::serialize {
namespace {

using deserialize::JsonToken;

// Output has no whitespace between tokens, and keys are escaped like values, so the key k plus a
// newline is written as "k\n".
TEST(JsonWriter, ObjectsArraysAndStringsWithoutWhitespace) {
    std::string out;
    JsonObjectWriter object = JsonValueWriter(out).start_object();
    object.key("a").string("1");
    object.key("b").string("x\"y");
    JsonArrayWriter list = object.key("list").start_array();
    list.value().string("p");
    list.value().start_object().finish();
    list.value().start_array().finish();
    // Each nested writer is finished before its parent writes again, so the bytes appear in call
    // order.
    list.finish();
    object.key("k\n").string("");
    object.finish();
    EXPECT_EQ(out, "{\"a\":\"1\",\"b\":\"x\\\"y\",\"list\":[\"p\",{},[]],\"k\\n\":\"\"}");

    std::string empty;
    // An object with no members writes just the two braces.
    JsonValueWriter(empty).start_object().finish();
    EXPECT_EQ(empty, "{}");
}

// A random text of valid UTF-8 with plenty of characters that need escaping.
std::string random_text(std::mt19937_64& rng) {
    static const std::vector<std::string> pieces = {"a",
                                                    "Z",
                                                    " ",
                                                    "\"",
                                                    "\\",
                                                    "/",
                                                    "\n",
                                                    "\t",
                                                    "\b",
                                                    "\f",
                                                    "\r",
                                                    std::string("\0", 1),
                                                    "\x01",
                                                    "\x1f",
                                                    "\x7f",
                                                    "\xc3\xa9",
                                                    "\xe2\x82\xac",
                                                    "\xf0\x9f\x98\x80",
                                                    "\\u0041",
                                                    "{",
                                                    "]",
                                                    ":",
                                                    ","};
    // Up to 24 pieces, so the empty string also comes up.
    std::uniform_int_distribution<std::size_t> length(0, 24);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string out;
    for (std::size_t n = length(rng); n > 0; --n) out += pieces[pick(rng)];
    return out;
}

// value -> JSON text -> tokens -> value, on random objects of random strings.
TEST(JsonRoundTrip, RandomDocumentsThroughWriterAndTokenizer) {
    // Fixed seed, so every run checks the same 2000 documents.
    std::mt19937_64 rng(77);
    for (int round = 0; round < 2000; ++round) {
        // Zero to four members, each holding zero to three strings. Random keys may repeat, which
        // does no harm because members are checked in order.
        std::vector<std::pair<std::string, std::vector<std::string>>> members(rng() % 5);
        for (auto& [key, values] : members) {
            key = random_text(rng);
            values.resize(rng() % 4);
            for (auto& v : values) v = random_text(rng);
        }
        std::string out;
        JsonObjectWriter object = JsonValueWriter(out).start_object();
        for (const auto& [key, values] : members) {
            JsonArrayWriter list = object.key(key).start_array();
            for (const auto& v : values) list.value().string(v);
            list.finish();
        }
        object.finish();
        // Newline, tab and carriage return must all have been escaped, so none of them appears raw
        // in the output.
        ASSERT_EQ(out.find_first_of(std::string("\n\t\r", 3)), std::string::npos) << out;

        deserialize::JsonTokenIterator it = deserialize::json_token_iter(out);
        // On an error or end of input it records the failure and returns a null token, so the next
        // kind check fails instead of reading an empty result.
        auto next = [&]() {
            auto t = it.next();
            EXPECT_TRUE(t.has_value()) << out << ": "
                                       << (t ? std::string() : qel_wrenfold_types::fmt::display_string(t.error()));
            EXPECT_TRUE(t && t->has_value()) << out;
            return t && t->has_value() ? **t : JsonToken::value_null(0);
        };
        auto text_of = [&](const JsonToken& t) {
            // Tokens hold escaped text, and unescaping it must give back the original string.
            auto unescaped = t.text().to_unescaped();
            EXPECT_TRUE(unescaped.has_value());
            return unescaped ? std::string(unescaped->view()) : std::string();
        };
        ASSERT_EQ(next().kind(), JsonToken::Kind::StartObject);
        for (const auto& [key, values] : members) {
            const JsonToken k = next();
            ASSERT_EQ(k.kind(), JsonToken::Kind::ObjectKey);
            EXPECT_EQ(text_of(k), key);
            ASSERT_EQ(next().kind(), JsonToken::Kind::StartArray);
            for (const auto& v : values) {
                const JsonToken s = next();
                ASSERT_EQ(s.kind(), JsonToken::Kind::ValueString);
                EXPECT_EQ(text_of(s), v);
            }
            ASSERT_EQ(next().kind(), JsonToken::Kind::EndArray);
        }
        ASSERT_EQ(next().kind(), JsonToken::Kind::EndObject);
        // Nothing may follow the closing brace.
        EXPECT_FALSE(it.next()->has_value());
    }
}

// Numbers written as JSON text come back as the same Number.
TEST(JsonRoundTrip, RandomNumbers) {
    std::mt19937_64 rng(99);
    for (int i = 0; i < 20000; ++i) {
        // Shifting right by a random 0 to 63 bits spreads the values over every bit length instead
        // of clustering them near 2^64.
        const std::uint64_t u = rng() >> (rng() % 64);
        // Shifting by 1 to 63 keeps the value below 2^63, so negating it cannot overflow. The
        // result can be 0, which is written as "0" and reads back as PosInt(0).
        const auto s = -static_cast<std::int64_t>(rng() >> (1 + rng() % 63));
        // Random bits give any double, NaN and infinities included. Non-finite values are skipped
        // below because JSON has no spelling for them.
        const double d = std::bit_cast<double>(rng());
        const std::string texts[] = {std::to_string(u), std::to_string(s)};
        const deserialize::Number expected[] = {deserialize::Number::pos_int(u), s == 0
                                                                                     ? deserialize::Number::pos_int(0)
                                                                                     : deserialize::Number::neg_int(s)};
        for (int k = 0; k < 2; ++k) {
            // Wrapped in an array so the number is followed by a closing bracket; the first next()
            // skips the StartArray token.
            const std::string input = "[" + texts[k] + "]";
            auto t = deserialize::json_token_iter(input);
            (void)t.next();
            const auto token = t.next();
            ASSERT_TRUE(token && token->has_value());
            EXPECT_EQ((*token)->number_value(), expected[k]) << texts[k];
        }
        if (std::isfinite(d)) {
            char buf[64];
            // Scientific form gives the shortest text that reads back to the same double, for
            // example 1.5e+03, so the tokenizer must return exactly d.
            const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
            const std::string text(buf, res.ptr);
            auto t = deserialize::json_token_iter(text);
            const auto token = t.next();
            ASSERT_TRUE(token && token->has_value())
                << text << (token ? std::string() : qel_wrenfold_types::fmt::display_string(token.error()));
            EXPECT_EQ((*token)->number_value(), deserialize::Number::from_float(d)) << text;
        }
    }
}

}  // namespace
}  // namespace qel_wrenfold_json::serialize
