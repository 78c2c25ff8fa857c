/*
 * Tests two byte buffers. Bytes is immutable, and its copies, slices and splits all point into one
 * shared storage. BytesMut grows as put, put_u8, or spare followed by commit write into it, and
 * freeze turns it into a Bytes without moving its data. Death tests fix the exit code and message
 * for bad commits and slices.
 */
#include "qel_wrenfold_types/bytes.h"

#include <cstring>

#include <gtest/gtest.h>

namespace qel_wrenfold_types::bytes {
namespace {

TEST(Bytes, SlicesShareStorage) {
    const Bytes all = Bytes::copy_from("hello, world");
    // The range is half-open, so [7, 12) holds five bytes starting at offset 7; the pointer check
    // shows no copy was made.
    const Bytes word = all.slice(7, 12);
    EXPECT_EQ(word.as_text(), "world");
    EXPECT_TRUE(word.shares_storage_with(all));
    EXPECT_EQ(word.data(), all.data() + 7);
    // A range whose start equals its end is allowed and yields size 0.
    EXPECT_EQ(all.slice(3, 3).size(), 0u);
    EXPECT_EQ(word.slice(1, 3).as_text(), "or");
    const Bytes copy = word;  // copying shares too
    EXPECT_TRUE(copy.shares_storage_with(all));
    // Equality compares contents, not storage: copy shares storage with all, yet it equals a fresh
    // copy.
    EXPECT_EQ(copy, Bytes::copy_from("world"));
    EXPECT_FALSE(Bytes::copy_from("world").shares_storage_with(all));
}

TEST(Bytes, SlicesOutliveTheirParent) {
    Bytes tail;
    {
        const Bytes parent = Bytes::copy_from("abcdef");
        // The slice keeps the shared storage alive after parent goes out of scope.
        tail = parent.slice(2, 6);
    }
    EXPECT_EQ(tail.as_text(), "cdef");
}

TEST(Bytes, SplitToAndOff) {
    Bytes b = Bytes::copy_from("header:body");
    // split_to(7) returns the front 7 bytes and keeps the rest in b; split_off(2) below does the
    // reverse, keeping the front 2 bytes and returning the tail.
    const Bytes head = b.split_to(7);
    EXPECT_EQ(head.as_text(), "header:");
    EXPECT_EQ(b.as_text(), "body");
    const Bytes tail = b.split_off(2);
    EXPECT_EQ(b.as_text(), "bo");
    EXPECT_EQ(tail.as_text(), "dy");
    Bytes empty;
    EXPECT_TRUE(empty.split_to(0).empty());
}

TEST(BytesMut, FreezesWithoutCopying) {
    // Capacity 4 is smaller than the 5 bytes put below, so the buffer must grow, yet freeze still
    // reuses its final storage.
    BytesMut buf(4);
    buf.put("ab");
    buf.put_u8('c');
    const std::uint8_t tail[] = {0x00, 0xff};
    buf.put(tail);
    const std::uint8_t* before = buf.data();
    const Bytes frozen = std::move(buf).freeze();
    EXPECT_EQ(frozen.data(), before);
    EXPECT_EQ(frozen.size(), 5u);
    EXPECT_EQ(fmt::debug_string(frozen), R"(b"abc\0\xff")");
    EXPECT_TRUE(buf.empty());
}

TEST(BytesMut, SpareRoomIsFilledInPlaceAndCommitted) {
    BytesMut buf;
    buf.put("head:");
    const std::span<std::uint8_t> room = buf.spare(8);
    ASSERT_GE(room.size(), 8u);
    EXPECT_EQ(room.data(), buf.data() + 5);  // right after what is there, in the same storage
    std::memcpy(room.data(), "body", 4);
    // Only committed bytes count, so the size goes from 5 to 9.
    buf.commit(4);
    EXPECT_EQ(fmt::debug_string(buf), R"(b"head:body")");
    // Puts that outgrow the storage move what is there along.
    for (int i = 0; i < 100; ++i) buf.put("0123456789");
    // 9 bytes plus 100 puts of 10 bytes each gives 1009.
    EXPECT_EQ(buf.size(), 1009u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), 12), "head:body012");
    const std::uint8_t* before = buf.data();
    const Bytes frozen = std::move(buf).freeze();
    EXPECT_EQ(frozen.data(), before);
    EXPECT_EQ(frozen.size(), 1009u);
    // Freezing the moved-from buffer again yields an empty Bytes.
    EXPECT_TRUE(std::move(buf).freeze().empty());
}

TEST(BytesDeathTest, CommitPastTheSpareRoomIsFatal) {
    BytesMut buf(4);
    // Capacity 4 leaves 4 spare bytes, so committing 5 is fatal.
    EXPECT_EXIT(buf.commit(5), testing::ExitedWithCode(101), "commit past the spare room");
}

TEST(BytesDeathTest, OutOfRangeSliceIsFatal) {
    const Bytes b = Bytes::copy_from("abc");
    // Both an end past the size (4 > 3) and an end before the start are rejected.
    EXPECT_EXIT((void)b.slice(2, 4), testing::ExitedWithCode(101), "range out of bounds");
    EXPECT_EXIT((void)b.slice(2, 1), testing::ExitedWithCode(101), "range out of bounds");
}

}  // namespace
}  // namespace qel_wrenfold_types::bytes
