/*
 * Checks is_valid_host_label with a table of host text, dot allowance, expected verdict and the
 * reason the DiagnosticCollector holds afterwards, then shows that a reused collector keeps only
 * the latest reason. The cases pin the rules. With dots allowed, the text splits into labels that
 * must each be 1 to 63 bytes and must not start with a hyphen. The first failing label decides.
 * Disallowed bytes fail with no reason recorded.
 */
#include "qel_sdk_tokenry/endpoint_lib/host.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using qel_sdk_tokenry::endpoint_lib::DiagnosticCollector;
using qel_sdk_tokenry::endpoint_lib::host::is_valid_host_label;

// These texts must match the collector's wording exactly; only length and leading-hyphen failures
// record a reason.
constexpr const char* TOO_SHORT_OR_LONG = "host was too short or too long";
constexpr const char* LEADING_HYPHEN = "cannot start with `-`";

struct HostCase {
    std::string host;
    bool allow_dots;
    bool valid;
    std::optional<std::string> reason;  // what the collector holds afterwards
};

TEST(HostLabel, LabelsAreCheckedLeftToRightAndTheFirstFailureDecides) {
    // 63 bytes is the longest label that passes; 64 is one past it.
    const std::string l63(63, 'a');
    const std::string l64(64, 'a');
    const HostCase cases[] = {
        // valid
        {"na-east-1", true, true, {}},
        {"a", true, true, {}},
        {l63, true, true, {}},
        {l63 + "." + l63, true, true, {}},
        {"ends-with-", true, true, {}},
        {"NA-East-1", true, true, {}},
        {"123", true, true, {}},
        {"a.b.c", true, true, {}},
        // invalid: length
        {"", true, false, TOO_SHORT_OR_LONG},
        {l64, true, false, TOO_SHORT_OR_LONG},
        {"a..b", true, false, TOO_SHORT_OR_LONG},
        {".a", true, false, TOO_SHORT_OR_LONG},
        {"a.", true, false, TOO_SHORT_OR_LONG},
        {"a." + l64, true, false, TOO_SHORT_OR_LONG},
        // invalid: leading hyphen, in any label
        {"-a", true, false, LEADING_HYPHEN},
        {"a.-b", true, false, LEADING_HYPHEN},
        // the first failing label decides, later ones are not looked at
        {"-a..b", true, false, LEADING_HYPHEN},
        {"a..-b", true, false, TOO_SHORT_OR_LONG},
        // invalid bytes fail without a reason
        {"a_b", true, false, {}},
        {"r\xc3\xa9gion", true, false, {}},
        {"a b", true, false, {}},
        {"a/../b", true, false, {}},
        // without dots the whole text is one label
        {"a.b", false, false, {}},
        {"na-east-1", false, true, {}},
        {"", false, false, TOO_SHORT_OR_LONG},
    };
    // Each case gets a fresh collector, so its expected reason cannot come from an earlier case.
    for (const HostCase& c : cases) {
        DiagnosticCollector collector;
        // An invalid verdict with no reason means a byte outside the allowed set, as with "a.b"
        // when dots are off.
        EXPECT_EQ(is_valid_host_label(c.host, c.allow_dots, collector), c.valid) << c.host;
        EXPECT_EQ(collector.last_error_text(), c.reason) << c.host;
    }
}

// A leading-hyphen failure followed by an empty-host failure leaves only the later length reason
// in the shared collector.
TEST(HostLabel, TheCollectorKeepsOnlyTheLastReason) {
    DiagnosticCollector collector;
    EXPECT_FALSE(is_valid_host_label("-a", true, collector));
    EXPECT_FALSE(is_valid_host_label("", true, collector));
    EXPECT_EQ(collector.last_error_text(), std::optional<std::string>(TOO_SHORT_OR_LONG));
}

}  // namespace
