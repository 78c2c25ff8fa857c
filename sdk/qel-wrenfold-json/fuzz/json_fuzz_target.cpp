// Fuzz target of the JSON tokenizer and its string and number readers. Built as a libFuzzer binary
// by `make fuzz`, and linked into the package's tests, which replay the seed corpus through it.
//
// Checks beyond "no crash, no read past the input" (the sanitizers see those):
// - every token and error offset lies within the input, and offsets never go backwards;
// - strings are borrowed from the input and, once unescaped, escape and unescape back to themselves;
// - after the first error the tokenizer is at the end;
// - the nesting depth never exceeds the number of bytes read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel_wrenfold_json/deserialize.h"
#include "qel_wrenfold_json/escape.h"

namespace {

using namespace qel_wrenfold_json;

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    deserialize::JsonTokenIterator it = deserialize::json_token_iter(input);
    std::size_t last_offset = 0;
    for (std::size_t steps = 0;; ++steps) {
        check(steps <= size + 1);
        deserialize::TokenResult t = it.next();
        if (!t) {
            const auto offset = t.error().offset();
            check(!offset || *offset <= size);
            (void)qel_wrenfold_types::fmt::display_string(t.error());
            (void)qel_wrenfold_types::fmt::debug_string(t.error());
            auto after = it.next();
            check(after.has_value() && !after->has_value());
            break;
        }
        if (!t->has_value()) break;
        const deserialize::JsonToken& token = **t;
        check(token.offset().value < size);
        check(token.offset().value >= last_offset);
        last_offset = token.offset().value;
        check(it.depth() <= it.index());
        (void)qel_wrenfold_types::fmt::debug_string(token);

        if (token.kind() == deserialize::JsonToken::Kind::ObjectKey ||
            token.kind() == deserialize::JsonToken::Kind::ValueString) {
            const std::string_view escaped = token.text().as_escaped_str();
            check(escaped.data() >= input.data() && escaped.data() + escaped.size() <= input.data() + size);
            const auto text = token.text().to_unescaped();
            if (text) {
                check(escape::is_valid_utf8(text->view()));
                const escape::CowString again = escape::escape_string(text->view());
                const auto back = escape::unescape_string(again.view());
                check(back.has_value() && back->view() == text->view());
            } else {
                (void)qel_wrenfold_types::fmt::display_string(text.error());
                (void)qel_wrenfold_types::fmt::debug_string(text.error());
            }
        }
        auto number = deserialize::expect_number_or_null(std::move(t));
        if (!number) (void)qel_wrenfold_types::fmt::display_string(number.error());
    }
    // The unescaper also takes raw bytes that the tokenizer would have refused.
    if (escape::is_valid_utf8(input)) {
        const auto raw = escape::unescape_string(input);
        if (raw) check(escape::is_valid_utf8(raw->view()));
    }
    return 0;
}
