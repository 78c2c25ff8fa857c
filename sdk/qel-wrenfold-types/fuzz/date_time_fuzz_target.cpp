// Fuzz target of the date-time readers (all four formats) and the primitive number readers. Built
// as a libFuzzer binary by `make fuzz`, and linked into the package's tests, which replay the seed
// corpus through it.
//
// Checks beyond "no crash, no read past the input" (the sanitizers see those):
// - every value read has nanoseconds below one second;
// - a value read is written back and read again to the same value (RFC 3339 keeps microseconds, the
//   HTTP date whole seconds, epoch seconds everything);
// - a float read by parse_f64 encodes to a text that reads back to the same bits.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/primitive.h"

namespace {

using namespace qel_wrenfold_types;
using date_time::DateTime;
using date_time::DateTimeFormat;

void check(bool ok) {
    if (!ok) std::abort();
}

void round_trip(std::string_view input, DateTimeFormat format) {
    const auto value = DateTime::from_str(input, format);
    if (!value) {
        (void)fmt::display_string(value.error());
        (void)fmt::debug_string(value.error());
        return;
    }
    check(value->subsec_nanos() < 1'000'000'000);
    (void)value->to_string();
    const auto text = value->format(format);
    if (!text) {
        // Only the calendar writers refuse, and only outside the years 1 to 9999.
        check(format != DateTimeFormat::EpochSeconds);
        (void)fmt::display_string(text.error());
        return;
    }
    const auto again = DateTime::from_str(*text, format);
    check(again.has_value());
    switch (format) {
    case DateTimeFormat::EpochSeconds: check(*again == *value); break;
    case DateTimeFormat::HttpDate: check(*again == DateTime::from_secs(value->secs())); break;
    default: check(*again == DateTime::from_secs_and_nanos(value->secs(), value->subsec_nanos() / 1000 * 1000));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    round_trip(input, DateTimeFormat::Rfc3339);
    round_trip(input, DateTimeFormat::Rfc3339WithOffset);
    round_trip(input, DateTimeFormat::HttpDate);
    round_trip(input, DateTimeFormat::EpochSeconds);

    if (const auto i = primitive::parse_i32(input)) {
        check(primitive::PrimitiveEncoder(*i).encode() == std::to_string(*i) ||
              input.find_first_of("+0") != std::string_view::npos);
    }
    if (const auto f = primitive::parse_f64(input)) {
        if (!std::isnan(*f)) {
            const std::string text = primitive::encode_f64(*f);
            const auto back = primitive::parse_f64(text);
            check(back.has_value() && std::bit_cast<std::uint64_t>(*back) == std::bit_cast<std::uint64_t>(*f));
        }
    }
    return 0;
}
