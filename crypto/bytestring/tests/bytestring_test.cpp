/*
 * Unit tests for the CBS reader and the CBB builder. Each case turns hex text into input, runs a
 * reader or builder call, and checks the result along with how far the cursor moved. Builder cases
 * often read their output back with the reader to confirm the two agree. The helpers turn hex into
 * bytes, wrap bytes in a view, and take ownership of a finished buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/mem/mem.h"
#include "qel_lc/bn.h"

namespace qel::lc {
namespace {

using bytes = std::vector<std::uint8_t>;

// Hexadecimal with optional spaces between bytes.
bytes hex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits.push_back(c);
    }
    bytes out;
    // The condition i + 1 < size drops an odd trailing digit.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

CBS view(const bytes& data) {
    CBS cbs;
    // The view borrows the vector's storage, so the vector must outlive the CBS.
    cbs_init_view(&cbs, data.data(), data.size());
    return cbs;
}

bytes finish(CBB* cbb) {
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    // The finished buffer now belongs to the test and is freed with the builder's allocator.
    EXPECT_EQ(cbb_finish_buffer(cbb, &data, &len), 1);
    bytes out(data, data + len);
    OPENSSL_free(data);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

TEST(CbsReader, PlainReadsLeaveTheCursorOnFailure) {
    const bytes data = hex("01020304");
    CBS cbs = view(data);
    std::uint8_t byte = 0;
    ASSERT_EQ(cbs_read_byte(&cbs, &byte), 1);
    EXPECT_EQ(byte, 1);
    CBS prefix;
    // Asking for 4 bytes when 3 remain fails and consumes nothing.
    EXPECT_EQ(cbs_split_prefix(&cbs, &prefix, 4), 0);
    EXPECT_EQ(cbs_remaining_len(&cbs), 3U);
    ASSERT_EQ(cbs_split_prefix(&cbs, &prefix, 2), 1);
    EXPECT_EQ(cbs_remaining_len(&prefix), 2U);
    EXPECT_EQ(cbs_data_ptr(&prefix)[1], 3);
    std::uint8_t out[2] = {};
    // Only one byte is left, so this fails without consuming, and the next advance still succeeds.
    EXPECT_EQ(cbs_read_bytes_into(&cbs, out, 2), 0);
    EXPECT_EQ(cbs_advance(&cbs, 1), 1);
    EXPECT_EQ(cbs_advance(&cbs, 1), 0);
    EXPECT_EQ(cbs_remaining_len(&cbs), 0U);
}

TEST(CbsReader, EqualsAndCopy) {
    const bytes data = hex("aabbcc");
    CBS cbs = view(data);
    EXPECT_EQ(cbs_equals_bytes(&cbs, data.data(), 3), 1);
    EXPECT_EQ(cbs_equals_bytes(&cbs, data.data(), 2), 0);
    const bytes other = hex("aabbcd");
    EXPECT_EQ(cbs_equals_bytes(&cbs, other.data(), 3), 0);

    auto* previous = static_cast<std::uint8_t*>(OPENSSL_malloc(4));
    std::uint8_t* buffer = previous;
    std::size_t len = 99;
    // The earlier allocation in buffer is freed by the copy.
    ASSERT_EQ(cbs_copy_to_new_buffer(&cbs, &buffer, &len), 1);
    ASSERT_EQ(len, 3U);
    EXPECT_EQ(bytes(buffer, buffer + len), data);
    EXPECT_EQ(cbs_remaining_len(&cbs), 3U);

    CBS empty = view(bytes{});
    ASSERT_EQ(cbs_copy_to_new_buffer(&empty, &buffer, &len), 1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(len, 0U);
}

// element_len is the whole element including its header, as returned in the element view.
struct element_case {
    const char* name;
    std::string input;
    bool ok;
    std::uint32_t tag;
    std::size_t header_len;
    std::size_t element_len;
};

TEST(CbsDer, ElementReaderTable) {
    const element_case cases[] = {
        // valid
        {"short form", "300302 0105", true, CBS_ASN1_SEQUENCE, 2, 5},
        {"long form for 128", "0481 80" + std::string(256, '0'), true, CBS_ASN1_OCTETSTRING, 3, 131},
        {"two length bytes", "0482 0100" + std::string(512, '0'), true, CBS_ASN1_OCTETSTRING, 4, 260},
        {"high tag 31", "1f1f00", true, 31, 3, 3},
        {"high tag 128 context", "9f8100 00", true, CBS_ASN1_CONTEXT_SPECIFIC | 128, 4, 4},
        {"constructed [3]", "a300", true, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 3, 2, 2},
        {"largest tag number", "1f81ffffff7f00", true, 0x1fffffff, 7, 7},
        // invalid
        {"empty", "", false, 0, 0, 0},
        {"no length", "30", false, 0, 0, 0},
        {"non-minimal long form 5", "0481 05 0102030405", false, 0, 0, 0},
        {"leading zero length byte", "0482 0080" + std::string(256, '0'), false, 0, 0, 0},
        {"indefinite length", "3080 0000", false, 0, 0, 0},
        {"0xff length byte", "04ff", false, 0, 0, 0},
        {"five length bytes", "0485 0000000001 00", false, 0, 0, 0},
        {"truncated contents", "0405 01020304", false, 0, 0, 0},
        {"high form below 31", "1f1e00", false, 0, 0, 0},
        {"leading zero tag digit", "1f801f00", false, 0, 0, 0},
        {"tag number too large", "1f82808080 0000", false, 0, 0, 0},
        {"tag digit overflow", "1f ffffffffffffffff7f 00", false, 0, 0, 0},
        {"truncated tag", "1f81", false, 0, 0, 0},
        {"universal 0", "0000", false, 0, 0, 0},
        {"universal 0 constructed", "2000", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes data = hex(c.input);
        CBS cbs = view(data);
        CBS element;
        std::uint32_t tag = 0;
        std::size_t header_len = 0;
        const int ok = cbs_read_der_element(&cbs, &element, &tag, &header_len);
        ASSERT_EQ(ok == 1, c.ok);
        if (!c.ok) {
            // A failed read leaves the whole input in place.
            EXPECT_EQ(cbs_remaining_len(&cbs), data.size()) << "a malformed element consumes nothing";
            continue;
        }
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(header_len, c.header_len);
        EXPECT_EQ(cbs_remaining_len(&element), c.element_len);
    }
}

TEST(CbsDer, BerModeReportsWhatDerRefuses) {
    const bytes indefinite = hex("3080020105 0000");
    CBS cbs = view(indefinite);
    CBS element;
    std::size_t header_len = 0;
    int ber_found = 0;
    int indefinite_flag = 0;
    // In BER mode an indefinite length returns just the two header bytes and sets both flags.
    ASSERT_EQ(cbs_get_any_asn1_element(&cbs, &element, nullptr, &header_len, &ber_found, &indefinite_flag, 1, 0), 1);
    EXPECT_EQ(ber_found, 1);
    EXPECT_EQ(indefinite_flag, 1);
    EXPECT_EQ(header_len, 2U);
    EXPECT_EQ(cbs_remaining_len(&element), 2U) << "only the header";

    const bytes non_minimal = hex("0481 05 0102030405");
    cbs = view(non_minimal);
    ASSERT_EQ(cbs_get_any_asn1_element(&cbs, &element, nullptr, &header_len, &ber_found, &indefinite_flag, 1, 0), 1);
    EXPECT_EQ(ber_found, 1);
    EXPECT_EQ(indefinite_flag, 0);
    // A 3-byte header plus 5 contents bytes makes 8.
    EXPECT_EQ(cbs_remaining_len(&element), 8U);

    const bytes universal0 = hex("0000");
    cbs = view(universal0);
    // With universal_tag_ok set, [UNIVERSAL 0] is accepted.
    EXPECT_EQ(cbs_get_any_asn1_element(&cbs, &element, nullptr, nullptr, &ber_found, &indefinite_flag, 1, 1), 1);
}

TEST(CbsDer, GetAsn1ChecksTheTagAfterConsuming) {
    const bytes data = hex("3003020105 02 01 07");
    CBS cbs = view(data);
    CBS contents;
    ASSERT_EQ(cbs_get_asn1(&cbs, &contents, CBS_ASN1_SEQUENCE), 1);
    EXPECT_EQ(bytes(contents.data, contents.data + contents.len), hex("020105"));

    cbs = view(data);
    // The SEQUENCE is consumed even though the tag does not match, leaving the trailing INTEGER.
    EXPECT_EQ(cbs_get_asn1(&cbs, &contents, CBS_ASN1_INTEGER), 0);
    EXPECT_EQ(cbs_remaining_len(&cbs), 3U) << "the mismatched element was consumed";
    EXPECT_EQ(cbs_get_asn1(&cbs, nullptr, CBS_ASN1_INTEGER), 1) << "skipped without an out cursor";
    EXPECT_EQ(cbs_remaining_len(&cbs), 0U);
}

TEST(CbsDer, TagPeekAndOptionalElements) {
    const bytes data = hex("a003020101 04 00");
    CBS cbs = view(data);
    const std::uint32_t explicit0 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
    EXPECT_EQ(cbs_next_tag_is(&cbs, explicit0), 1);
    EXPECT_EQ(cbs_next_tag_is(&cbs, CBS_ASN1_SEQUENCE), 0);
    EXPECT_EQ(cbs_remaining_len(&cbs), data.size());

    CBS contents;
    int present = -1;
    // [1] is absent, so the call succeeds with present 0 and nothing consumed.
    ASSERT_EQ(cbs_get_optional_element(&cbs, &contents, &present, CBS_ASN1_CONTEXT_SPECIFIC | 1), 1);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(cbs_remaining_len(&cbs), data.size());
    ASSERT_EQ(cbs_get_optional_element(&cbs, &contents, &present, explicit0), 1);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(cbs_remaining_len(&contents), 3U);

    const bytes truncated = hex("a00502");
    cbs = view(truncated);
    // The tag matches but the element is cut short, so the call fails.
    EXPECT_EQ(cbs_get_optional_element(&cbs, &contents, &present, explicit0), 0);

    const bytes zero_tag = hex("0000");
    cbs = view(zero_tag);
    EXPECT_EQ(cbs_next_tag_is(&cbs, 0), 0) << "[UNIVERSAL 0] never matches";
    const bytes high = hex("1f1f00");
    cbs = view(high);
    EXPECT_EQ(cbs_next_tag_is(&cbs, 31), 1);
    const bytes bad_high = hex("1f1e00");
    cbs = view(bad_high);
    // A high-form tag below 31 fails to parse, so the peek reports no match.
    EXPECT_EQ(cbs_next_tag_is(&cbs, 30), 0);
}

TEST(CbsDer, IntegerContents) {
    struct {
        const char* contents;
        bool valid;
        bool negative;
    } const cases[] = {
        {"00", true, false}, {"7f", true, false},    {"0080", true, false},  {"ff7f", true, true},
        {"80", true, true},  {"ff", true, true},     {"007f", false, false}, {"ff80", false, false},
        {"", false, false},  {"0000", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        const bytes data = hex(c.contents);
        CBS cbs = view(data);
        int negative = -1;
        ASSERT_EQ(cbs_check_der_integer(&cbs, &negative) == 1, c.valid);
        if (c.valid) {
            EXPECT_EQ(negative == 1, c.negative);
            EXPECT_EQ(cbs_check_unsigned_der_integer(&cbs) == 1, !c.negative);
        }
    }
}

TEST(CbsDer, TypedIntegersAndBooleans) {
    struct {
        const char* input;
        bool ok;
        std::uint64_t value;
    } const u64_cases[] = {
        {"020100", true, 0},
        {"02017f", true, 127},
        {"02020080", true, 128},
        {"020900ffffffffffffffff", true, ~std::uint64_t{0}},
        {"02090100000000000000 00", false, 0},
        {"0201ff", false, 0},
        {"0202007f", false, 0},
        {"0101ff", false, 0},
    };
    for (const auto& c : u64_cases) {
        SCOPED_TRACE(c.input);
        const bytes data = hex(c.input);
        CBS cbs = view(data);
        std::uint64_t value = 0;
        ASSERT_EQ(cbs_get_der_integer_u64(&cbs, &value) == 1, c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }

    struct {
        const char* input;
        bool ok;
        std::int64_t value;
    } const i64_cases[] = {
        {"0201ff", true, -1},
        {"020180", true, -128},
        {"0202ff7f", true, -129},
        {"02087fffffffffffffff", true, INT64_MAX},
        {"02088000000000000000", true, INT64_MIN},
        {"020900ffffffffffffffff", false, 0},
        {"0202ff80", false, 0},
    };
    for (const auto& c : i64_cases) {
        SCOPED_TRACE(c.input);
        const bytes data = hex(c.input);
        CBS cbs = view(data);
        std::int64_t value = 0;
        ASSERT_EQ(cbs_get_der_integer_i64(&cbs, &value) == 1, c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }

    struct {
        const char* input;
        bool ok;
        int value;
    } const bool_cases[] = {
        {"010100", true, 0}, {"0101ff", true, 1}, {"010101", false, 0}, {"01020000", false, 0}, {"0100", false, 0},
    };
    for (const auto& c : bool_cases) {
        SCOPED_TRACE(c.input);
        const bytes data = hex(c.input);
        CBS cbs = view(data);
        int value = -1;
        ASSERT_EQ(cbs_get_der_boolean(&cbs, &value) == 1, c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Builder

TEST(CbbBuilder, DerLengthForms) {
    struct {
        std::size_t contents;
        const char* header;
    } const cases[] = {
        {0, "0400"},       {127, "047f"},       {128, "048180"},       {255, "0481ff"},
        {256, "04820100"}, {65535, "0482ffff"}, {65536, "0483010000"}, {0x1000000, "048401000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        CBB cbb;
        // Starting at capacity 0 exercises growth from a null buffer.
        ASSERT_EQ(cbb_init_growable(&cbb, 0), 1);
        CBB child;
        ASSERT_EQ(cbb_add_child(&cbb, &child, CBS_ASN1_OCTETSTRING), 1);
        const bytes contents(c.contents, 0x5a);
        ASSERT_EQ(cbb_append_bytes(&child, contents.data(), contents.size()), 1);
        EXPECT_EQ(CBB_len(&child), c.contents);
        const bytes out = finish(&cbb);
        const bytes header = hex(c.header);
        ASSERT_EQ(out.size(), header.size() + c.contents);
        EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(header.size())), header);
        EXPECT_EQ(bytes(out.begin() + static_cast<long>(header.size()), out.end()), contents);

        // The reader takes back what the builder wrote.
        CBS cbs = view(out);
        CBS read_back;
        ASSERT_EQ(cbs_get_asn1(&cbs, &read_back, CBS_ASN1_OCTETSTRING), 1);
        EXPECT_EQ(cbs_remaining_len(&read_back), c.contents);
    }
}

TEST(CbbBuilder, TagNumbers) {
    struct {
        std::uint32_t tag;
        const char* expected;
    } const cases[] = {
        {30, "1e00"},
        {31, "1f1f00"},
        {128, "1f810000"},
        {CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0, "a000"},
        {CBS_ASN1_CONTEXT_SPECIFIC | 1, "8100"},
        {CBS_ASN1_PRIVATE | 0x1fffffff, "df81ffffff7f00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        CBB cbb;
        ASSERT_EQ(cbb_init_growable(&cbb, 4), 1);
        CBB child;
        ASSERT_EQ(cbb_add_child(&cbb, &child, c.tag), 1);
        const bytes out = finish(&cbb);
        EXPECT_EQ(out, hex(c.expected));
        CBS cbs = view(out);
        EXPECT_EQ(cbs_get_asn1(&cbs, nullptr, c.tag), 1);
    }
}

TEST(CbbBuilder, IntegersAndBooleans) {
    struct {
        std::uint64_t value;
        const char* expected;
    } const cases[] = {
        {0, "020100"},
        {127, "02017f"},
        {128, "02020080"},
        {256, "02020100"},
        {~std::uint64_t{0}, "020900ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        CBB cbb;
        ASSERT_EQ(cbb_init_growable(&cbb, 0), 1);
        ASSERT_EQ(cbb_add_der_integer_u64(&cbb, c.value), 1);
        const bytes out = finish(&cbb);
        EXPECT_EQ(out, hex(c.expected));
        CBS cbs = view(out);
        std::uint64_t value = 0;
        ASSERT_EQ(cbs_get_der_integer_u64(&cbs, &value), 1);
        EXPECT_EQ(value, c.value);
    }
    CBB cbb;
    ASSERT_EQ(cbb_init_growable(&cbb, 0), 1);
    // 7 is written as ff; then false is 00, and context [0] primitive becomes 80 01 05.
    ASSERT_EQ(cbb_add_der_boolean(&cbb, 7), 1);
    ASSERT_EQ(cbb_add_der_boolean(&cbb, 0), 1);
    ASSERT_EQ(cbb_add_der_integer_u64_tagged(&cbb, 5, CBS_ASN1_CONTEXT_SPECIFIC | 0), 1);
    EXPECT_EQ(finish(&cbb), hex("0101ff010100800105"));
}

TEST(CbbBuilder, NestedChildrenCloseFromTheOutermost) {
    CBB cbb;
    ASSERT_EQ(cbb_init_growable(&cbb, 0), 1);
    CBB level1, level2, level3;
    ASSERT_EQ(cbb_add_child(&cbb, &level1, CBS_ASN1_SEQUENCE), 1);
    ASSERT_EQ(cbb_add_child(&level1, &level2, CBS_ASN1_SEQUENCE), 1);
    ASSERT_EQ(cbb_add_child(&level2, &level3, CBS_ASN1_OCTETSTRING), 1);
    const bytes big(200, 0x11);
    ASSERT_EQ(cbb_append_bytes(&level3, big.data(), big.size()), 1);
    const bytes out = finish(&cbb);
    // 200 contents -> 04 81 c8; 203 -> 30 81 cb; 206 -> 30 81 ce.
    ASSERT_EQ(out.size(), 209U);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 9), hex("3081ce3081cb0481c8"));

    // A closed child refuses further writes without an error record.
    err_clear_queue();
    // level3 closed when finish flushed its parents, so its base is null and the write fails
    // without an error record.
    EXPECT_EQ(cbb_append_byte(&level3, 1), 0);
    EXPECT_EQ(err_peek_oldest_code(), 0U);
}

TEST(CbbBuilder, AppendingToTheParentClosesTheChild) {
    CBB cbb;
    ASSERT_EQ(cbb_init_growable(&cbb, 0), 1);
    CBB child;
    ASSERT_EQ(cbb_add_child(&cbb, &child, CBS_ASN1_OCTETSTRING), 1);
    ASSERT_EQ(cbb_append_byte(&child, 0xaa), 1);
    // Writing to the parent closes the child with length 1 before 0xbb lands.
    ASSERT_EQ(cbb_append_byte(&cbb, 0xbb), 1);
    EXPECT_EQ(cbb_append_byte(&child, 0xcc), 0);
    EXPECT_EQ(CBB_len(&cbb), 4U);
    EXPECT_EQ(finish(&cbb), hex("0401aabb"));
}

TEST(CbbBuilder, FixedBufferFailureIsSticky) {
    std::uint8_t buffer[4];
    CBB cbb;
    ASSERT_EQ(cbb_init_fixed_buffer(&cbb, buffer, sizeof(buffer)), 1);
    const std::uint8_t three[3] = {1, 2, 3};
    // Three of the four fixed bytes are now used, so two more need 5 and fail.
    ASSERT_EQ(cbb_append_bytes(&cbb, three, 3), 1);
    err_clear_queue();
    EXPECT_EQ(cbb_append_bytes(&cbb, three, 2), 0);
    EXPECT_EQ(err_peek_oldest_code(), err_pack(lib::COMMON, reason::SIZE_OVERFLOW));
    err_clear_queue();
    // The sticky error flag fails the flush before any space check, so no new record is queued.
    EXPECT_EQ(cbb_append_byte(&cbb, 9), 0) << "would fit, but the buffer has failed";
    EXPECT_EQ(err_peek_oldest_code(), 0U) << "no new record";
    CBB_cleanup(&cbb);

    // A child whose length outgrows the fixed buffer fails the flush too.
    std::uint8_t small[130];
    // Tag, placeholder and 128 bytes fill all 130 bytes; the flush needs the 81 80 long form,
    // which is one byte more than fits.
    ASSERT_EQ(cbb_init_fixed_buffer(&cbb, small, sizeof(small)), 1);
    CBB child;
    ASSERT_EQ(cbb_add_child(&cbb, &child, CBS_ASN1_OCTETSTRING), 1);
    const bytes contents(128, 0);
    ASSERT_EQ(cbb_append_bytes(&child, contents.data(), contents.size()), 1);
    EXPECT_EQ(CBB_flush(&cbb), 0) << "the long form needs one more byte";
    EXPECT_EQ(cbb_append_byte(&cbb, 0), 0);
    CBB_cleanup(&cbb);
}

TEST(CbbBuilder, FinishRules) {
    CBB cbb;
    ASSERT_EQ(cbb_init_growable(&cbb, 0), 1);
    ASSERT_EQ(cbb_append_byte(&cbb, 7), 1);
    std::uint8_t* data = nullptr;
    EXPECT_EQ(cbb_finish_buffer(&cbb, &data, nullptr), 0) << "a growable buffer needs both outputs";
    EXPECT_EQ(CBB_len(&cbb), 1U) << "still owned by the builder";

    CBB child;
    ASSERT_EQ(cbb_add_child(&cbb, &child, CBS_ASN1_SEQUENCE), 1);
    err_clear_queue();
    std::size_t len = 0;
    // A child cannot be finished; the parent's finish then closes the empty SEQUENCE, giving 07 30
    // 00.
    EXPECT_EQ(cbb_finish_buffer(&child, &data, &len), 0);
    EXPECT_EQ(err_peek_oldest_code(), err_pack(lib::COMMON, reason::WRONG_STATE));
    EXPECT_EQ(finish(&cbb), hex("073000"));

    std::uint8_t buffer[8];
    ASSERT_EQ(cbb_init_fixed_buffer(&cbb, buffer, sizeof(buffer)), 1);
    ASSERT_EQ(cbb_append_byte(&cbb, 1), 1);
    // A fixed buffer can be finished with no data pointer because the caller already holds it.
    ASSERT_EQ(cbb_finish_buffer(&cbb, nullptr, &len), 1);
    EXPECT_EQ(len, 1U);

    CBB zeroed;
    cbb_zero(&zeroed);
    // An all-zero CBB is not growable, so cleanup frees nothing.
    CBB_cleanup(&zeroed);
}

TEST(CbbBuilder, AppendSpaceAndBignum) {
    CBB cbb;
    ASSERT_EQ(cbb_init_growable(&cbb, 1), 1);
    std::uint8_t* space = nullptr;
    ASSERT_EQ(cbb_append_space(&cbb, &space, 2), 1);
    space[0] = 0xde;
    space[1] = 0xad;
    bignum* bn = bn_new();
    ASSERT_NE(bn, nullptr);
    ASSERT_EQ(bn_set_word(bn, 0x0102), 1);
    // Padded to four bytes, 0x0102 becomes 00 00 01 02, and the one-byte starting capacity grows
    // to hold it.
    ASSERT_EQ(cbb_append_bignum_fixed(&cbb, 4, bn), 1);
    EXPECT_EQ(finish(&cbb), hex("dead00000102"));

    ASSERT_EQ(cbb_init_growable(&cbb, 0), 1);
    EXPECT_EQ(cbb_append_bignum_fixed(&cbb, 1, bn), 0) << "needs two bytes";
    CBB_cleanup(&cbb);
    bignum_free(bn);
}

}  // namespace
}  // namespace qel::lc
