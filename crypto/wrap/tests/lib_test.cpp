/*
 * Checks shared services of the wrapper: the display texts of its error types, the FIPS status
 * when many threads ask at once, and the count of library initialisations. It also checks the
 * exact messages with which broken invariants end the process.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "qel_lc/wrap/lib.h"

namespace qel::lc::wrap {
namespace {

TEST(WrapErrors, DisplayTexts) {
    EXPECT_EQ(Unspecified{}.text(), "Unspecified");
    struct Case {
        KeyRejectionReason reason;
        const char* text;
    };
    const Case cases[] = {
        {KeyRejectionReason::InvalidEncoding, "InvalidEncoding"},
        {KeyRejectionReason::WrongAlgorithm, "WrongAlgorithm"},
        {KeyRejectionReason::UnexpectedError, "UnexpectedError"},
        {KeyRejectionReason::InconsistentComponents, "InconsistentComponents"},
        {KeyRejectionReason::TooSmall, "TooSmall"},
        {KeyRejectionReason::TooLarge, "TooLarge"},
        {KeyRejectionReason::Unspecified, "Unspecified"},
    };
    for (const Case& c : cases) {
        // Each reason's text() and its stream output must both be the bare name.
        const KeyRejection rejection(c.reason);
        EXPECT_EQ(rejection.text(), c.text);
        std::ostringstream shown;
        shown << rejection;
        EXPECT_EQ(shown.str(), c.text);
    }
}

TEST(WrapFips, EveryThreadGetsTheErrorAndTheLibraryInitialisesOnce) {
    constexpr int THREADS = 8;
    // The barrier releases all eight threads together, so their status queries overlap.
    std::barrier start(THREADS);
    std::vector<std::string> answers(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            const tl::expected<void, std::string_view> status = fips_mode_status();
            // The error view is copied into a string owned by the test before the thread ends.
            answers[t] = status ? "success" : std::string(status.error());
        });
    }
    for (auto& t : threads) t.join();
    for (const std::string& answer : answers) {
        EXPECT_EQ(answer, "FIPS mode not enabled!");
        // The size check rules out a trailing terminator or extra text in the view.
        EXPECT_EQ(answer.size(), 22u);
    }
    wrapper_init();
    // A count of one after the threads' queries and this explicit call means initialisation ran
    // once.
    EXPECT_EQ(wrapper_init_runs(), 1);
    EXPECT_EQ(fips_mode_query(), 0);
    EXPECT_EQ(fips_keygen_mode(), 0);
}

TEST(WrapFatalDeathTest, BrokenInvariantsEndTheProcessWithTheirText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(fatal(fatal_text::INFALLIBLE), "^infallible QEL-LC function\n$");
    EXPECT_DEATH(fatal(fatal_text::DIGEST_NOT_FOUND, 673), "^Digest algorithm not found: 673\n$");
    EXPECT_DEATH(fatal(fatal_text::UNREACHABLE_AGREEMENT, 408), "^Unreachable agreement algorithm nid: 408\n$");
    EXPECT_DEATH(fatal(fatal_text::DIGEST_CLONE, fatal_text::DIGEST_CLONE_CAUSE),
                 "^Unable to clone DigestContext: EVP_MD_CTX_copy failed\n$");
}

}  // namespace
}  // namespace qel::lc::wrap
