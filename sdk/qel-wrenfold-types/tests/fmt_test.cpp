#include "qel_wrenfold_types/fmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel_wrenfold_types::fmt {
namespace {

using namespace std::chrono_literals;

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(FmtText, QuotesAndEscapes) {
    const std::vector<TextCase> cases = {
        // plain
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"it's", R"("it's")"},  // a single quote is not escaped
        {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
        // escapes
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\u0085", R"("\u{85}")"},
        // hostile: invisible and reordering characters are shown, bytes that are not UTF-8 as \x
        {"user\u202egnp.exe", R"("user\u{202e}gnp.exe")"},
        {"zero\u200bwidth", R"("zero\u{200b}width")"},
        {"\xff\xfe", R"("\xff\xfe")"},
        {"\xc3", R"("\xc3")"},                  // truncated sequence
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
        {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
        {"\"; alert(1); \"", R"("\"; alert(1); \"")"},
    };
    // Streaming the input after a failed check shows which case broke.
    for (const auto& c : cases) EXPECT_EQ(debug_string(c.input), c.expected) << c.input;
}

TEST(FmtBytes, ByteStringEscapes) {
    // Byte strings take a b prefix and write any byte outside printable ASCII, including 0x7f, as
    // \x; a single quote is left alone.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {{}, R"(b"")"},
        {{0x41, 0x22, 0xff}, R"(b"A\"\xff")"},
        {{'\\', 0x00, '\t', '\n', '\r'}, R"(b"\\\0\t\n\r")"},
        {{0x7f, 0x80, 0x1b, ' ', '~'}, R"(b"\x7f\x80\x1b ~")"},
        {{'\''}, R"(b"'")"},
    };
    for (const auto& [bytes, expected] : cases) {
        std::string out;
        StringSink sink(out);
        Formatter f(sink);
        // write_byte_string returns a result that converts to true on success.
        ASSERT_TRUE(write_byte_string(f, bytes));
        EXPECT_EQ(out, expected);
    }
}

TEST(FmtDuration, CompactWithUnit) {
    // The unit is the largest of ns, µs, ms and s that does not exceed the magnitude, and the rest
    // becomes a decimal fraction with trailing zeros dropped: 1000001ns is 1 ms plus 1 ns, so
    // 1.000001ms. Seconds is the top unit, so 3600s stays in seconds, and a minus sign stays in
    // front.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {0ns, "0ns"},     {999ns, "999ns"},           {1us, "1\u00b5s"},         {1500ns, "1.5\u00b5s"},
        {300ms, "300ms"}, {2500us, "2.5ms"},          {1000001ns, "1.000001ms"}, {10s, "10s"},
        {1500ms, "1.5s"}, {1s + 1ns, "1.000000001s"}, {3600s, "3600s"},          {-250ms, "-250ms"},
    };
    for (const auto& [span, expected] : cases) EXPECT_EQ(debug_string(span), expected);
    // A seconds-typed duration gives the same text, so the unit follows the value rather than the
    // duration type.
    EXPECT_EQ(debug_string(std::chrono::seconds(5)), "5s");
}

TEST(FmtFloat, ShortestRoundTrip) {
    // Whole numbers keep a trailing .0, while very large or very small magnitudes switch to e
    // notation with no plus sign or padding, as in 1e20 and 1.5e-7.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e20, "1e20"},
        {1.5e-7, "1.5e-7"},
        {123456.789, "123456.789"},
        {0.0001, "0.0001"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(debug_string(value), expected);
}

TEST(FmtValues, OptionsListsMapsAndScalars) {
    EXPECT_EQ(debug_string(std::optional<std::string>()), "None");
    EXPECT_EQ(debug_string(std::optional<std::string>("x")), R"(Some("x"))");
    // Both optional layers show, so an empty inner value reads Some(None).
    EXPECT_EQ(debug_string(std::optional<std::optional<int>>(std::optional<int>())), "Some(None)");
    EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
    EXPECT_EQ(debug_string(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
    // std::map iterates in key order, which fixes the order of the rendered pairs.
    EXPECT_EQ(debug_string(std::map<std::string, int>{{"k", 1}, {"l", 2}}), R"({"k": 1, "l": 2})");
    EXPECT_EQ(debug_string(true), "true");
    EXPECT_EQ(debug_string(-42), "-42");
    // The largest uint64_t prints in full with no sign, so unsigned values are not narrowed to a
    // signed type.
    EXPECT_EQ(debug_string(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
    EXPECT_EQ(debug_string(Unit{}), "()");
}

TEST(FmtValues, PointInTimeAsSecondsAndNanos) {
    using std::chrono::system_clock;
    // 1500 ms after the epoch splits into 1 whole second and 500000000 nanoseconds.
    EXPECT_EQ(debug_string(system_clock::time_point(1500ms)), "SystemTime { tv_sec: 1, tv_nsec: 500000000 }");
    // Before the epoch the seconds round toward the past and the nanoseconds stay positive.
    EXPECT_EQ(debug_string(system_clock::time_point(-1500ms)), "SystemTime { tv_sec: -2, tv_nsec: 500000000 }");
}

struct Inner {
    std::string name;
    FmtResult render(Formatter& f) const { return f.debug_tuple("Inner").field(name).finish(); }
};

struct Record {
    std::string region;
    std::optional<std::string> profile;
    Inner inner;
    std::vector<std::uint8_t> raw;
    FmtResult render(Formatter& f) const {
        return f.debug_struct("Record")
            .field("region", region)
            .field("profile", profile)
            .field("inner", inner)
            .field_with("token", [](Formatter& ff) { return write_quoted(ff, "** redacted **"); })
            .finish();
    }
};

struct Marker {
    FmtResult render(Formatter& f) const { return f.debug_struct("SensitiveOutput").finish(); }
};

struct EmptyTuple {
    FmtResult render(Formatter& f) const { return f.debug_tuple("NotNeeded").finish(); }
};

TEST(FmtRecords, StructTupleAndBareNames) {
    const Record r{"eu-north-1", std::nullopt, Inner{"x\"y"}, {}};
    EXPECT_EQ(debug_string(r),
              R"(Record { region: "eu-north-1", profile: None, inner: Inner("x\"y"), token: "** redacted **" })");
    // A struct or tuple with no fields renders as its bare name, with no braces or parentheses.
    EXPECT_EQ(debug_string(Marker{}), "SensitiveOutput");
    EXPECT_EQ(debug_string(EmptyTuple{}), "NotNeeded");
    // A pair renders as a parenthesised tuple.
    EXPECT_EQ(debug_string(std::pair<int, std::string>{1, "a"}), R"((1, "a"))");
}

TEST(FmtRecords, LockShowsItsValueOrThatItIsHeld) {
    // Renders a lock in the given state and records whether the data callback was called.
    auto render_lock = [](bool held, bool poisoned) {
        std::string out;
        StringSink sink(out);
        Formatter f(sink);
        bool data_asked = false;
        // write_lock takes the type name, the held and poisoned flags, and a callback that renders
        // the data only when the lock is free.
        EXPECT_TRUE(write_lock(f, "Mutex", held, poisoned, [&](Formatter& g) {
            data_asked = true;
            return render_value(g, std::optional<int>(3));
        }));
        // A held lock's value is never read.
        EXPECT_EQ(data_asked, !held);
        return out;
    };
    EXPECT_EQ(render_lock(false, false), "Mutex { data: Some(3), poisoned: false }");
    EXPECT_EQ(render_lock(true, false), "Mutex { data: <locked>, poisoned: false }");
    EXPECT_EQ(render_lock(false, true), "Mutex { data: Some(3), poisoned: true }");
    EXPECT_EQ(debug_string(PhantomData{}), "PhantomData");
}

// A sink that accepts `budget` bytes, then refuses.
class FailingSink final : public TextSink {
public:
    explicit FailingSink(std::size_t budget) : m_budget(budget) {}
    FmtResult write(std::string_view text) override {
        // A write longer than the remaining budget is refused whole, so written only ever holds
        // complete writes, and once failed, every later write is refused too.
        if (failed || text.size() > m_budget) {
            failed = true;
            return tl::unexpected(FmtError{});
        }
        m_budget -= text.size();
        written += text;
        return {};
    }
    std::string written;
    bool failed = false;

private:
    std::size_t m_budget;
};

TEST(FmtSinkFailure, StopsAndIsPassedBack) {
    const Record r{"eu-north-1", std::string("p"), Inner{"n"}, {}};
    const std::string full = debug_string(r);
    // Every budget short of the full length must fail; a budget of 0 fails on the very first
    // write.
    for (std::size_t budget = 0; budget < full.size(); ++budget) {
        FailingSink sink(budget);
        Formatter f(sink);
        const FmtResult result = render_value(f, r);
        ASSERT_FALSE(result) << budget;
        // What was written before the failure is a prefix of the full text: nothing after it.
        EXPECT_EQ(full.substr(0, sink.written.size()), sink.written);
    }
    // A budget of exactly the full length succeeds, which shows that no byte beyond the full text
    // is written.
    FailingSink roomy(full.size());
    Formatter f(roomy);
    EXPECT_TRUE(render_value(f, r));
    EXPECT_EQ(roomy.written, full);
}

}  // namespace
}  // namespace qel_wrenfold_types::fmt
