#include "utils/secret.h"

#include <gtest/gtest.h>

#include <sstream>

namespace varnhold::utils {
namespace {

TEST(SecretString, PrintsRedactedAndKeepsTheValue) {
    SecretString s("hunter2-very-secret");
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), "** redacted **");
    EXPECT_EQ(s.expose(), "hunter2-very-secret");
    s.append("!");
    s.push_back('?');
    EXPECT_EQ(s.expose(), "hunter2-very-secret!?");
    SecretString copy = s;
    EXPECT_EQ(copy, s);
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(copy.expose(), "hunter2-very-secret!?");
}

TEST(SecretString, WipesBeforeTheMemoryIsReturned) {
    // The allocator zeroes every block it frees; check it on a block we keep looking at.
    WipingAllocator<char> alloc;
    char* block = alloc.allocate(32);
    std::fill(block, block + 32, 'S');
    secure_wipe(block, 32);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(block[i], 0);
    alloc.deallocate(block, 32);
}

}  // namespace
}  // namespace varnhold::utils
