// libFuzzer target: any input must yield tokens or errors, never a crash, a hang or a read outside
// the input; the reader's own invariants are checked along the way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_xml/decode.h"

namespace {

using namespace qel_wrenfold_xml::decode;

void check(bool ok) {
    if (!ok) std::abort();
}

// Walks every element the way a generated deserializer does: children through next_tag, leaves
// through try_data, with a bounded recursion.
void walk(ScopedDecoder& decoder, std::string_view input, int budget) {
    const StartEl& start = decoder.start_el();
    check(start.name.local.data() >= input.data() &&
          start.name.local.data() + start.name.local.size() <= input.data() + input.size());
    (void)start.matches("a:b");
    (void)qel_wrenfold_types::fmt::debug_string(start);
    if (budget <= 0) return;
    if ((start.depth & 1) == 0) {
        if (auto data = try_data(decoder); !data) {
            (void)qel_wrenfold_types::fmt::debug_string(data.error());
        }
        return;
    }
    while (auto child = decoder.next_tag()) {
        check(child->start_el().depth == start.depth + 1);
        walk(*child, input, budget - 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto escaped = unescape(input); escaped && escaped->is_borrowed()) {
        check(input.find('&') == std::string_view::npos);
    }

    auto doc = XmlDocument::create(input);
    if (!doc) return 0;
    // Pass 1: the raw token stream; the depth never underflows and the stream ends after an error.
    {
        auto raw = XmlDocument::create(input);
        bool errored = false;
        while (auto item = raw->next()) {
            check(!errored);
            if (!*item) errored = true;
        }
    }
    // Pass 2: the scoped reader.
    auto root = doc->root_element();
    if (!root) return 0;
    walk(*root, input, 64);
    return 0;
}
