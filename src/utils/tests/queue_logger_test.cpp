#include "utils/queue_logger.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "utils/tests/test_env.h"

namespace {

using varnhold::logging::Level;
using varnhold::test::read_text;
using varnhold::test::TempDir;
using varnhold::test::write_text;
using varnhold::utils::QueueLogger;
using varnhold::utils::UtcDateTime;

// 2024-02-29 23:59:58 UTC
constexpr std::int64_t k_leap_day = 1709251198;

TEST(LogFormat, TimestampFractionHasThreeSixOrNineDigitsOrNone) {
    struct Case {
        std::uint32_t nanos;
        const char* text;
    };
    const Case cases[] = {
        {0, "2024-02-29 23:59:58 UTC"},
        {120'000'000, "2024-02-29 23:59:58.120 UTC"},
        {1'000, "2024-02-29 23:59:58.000001 UTC"},
        {123'456'000, "2024-02-29 23:59:58.123456 UTC"},
        {5, "2024-02-29 23:59:58.000000005 UTC"},
    };
    for (const auto& c : cases) EXPECT_EQ(varnhold::utils::format_log_timestamp({k_leap_day, c.nanos}), c.text);
}

TEST(LogFormat, LineAndFileName) {
    EXPECT_EQ(varnhold::utils::format_log_line({k_leap_day, 0}, Level::Warn, "varnhold::config", "two\nlines"),
              "2024-02-29 23:59:58 UTC -> WARN:varnhold::config -- two\nlines");
    EXPECT_EQ(varnhold::utils::log_file_name({k_leap_day, 999'999'999}), "2024-02-29T23-59-58.log");
    EXPECT_EQ(varnhold::utils::log_file_name({0, 0}), "1970-01-01T00-00-00.log");
}

// The line without its timestamp: everything after " -> ".
std::vector<std::string> bodies(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        const auto arrow = line.find(" -> ");
        out.push_back(arrow == std::string::npos ? line : line.substr(arrow + 4));
        pos = end + 1;
    }
    return out;
}

TEST(QueueLogger, QueuesUntilFlushAndDropsDebugAndTrace) {
    TempDir dir;
    const auto path = dir.path() / "run.log";
    QueueLogger logger(path);
    logger.log(Level::Info, "t", "first");
    logger.log(Level::Debug, "t", "debug");
    logger.log(Level::Trace, "t", "trace");
    logger.log(Level::Warn, "t", "second");
    EXPECT_FALSE(std::filesystem::exists(path));
    logger.flush();
    logger.log(Level::Info, "t", "third");
    EXPECT_EQ(bodies(read_text(path)),
              (std::vector<std::string>{"INFO:t -- first", "WARN:t -- second", "INFO:t -- third"}));
    EXPECT_FALSE(logger.enabled(Level::Debug));
    EXPECT_TRUE(logger.enabled(Level::Info));
}

TEST(QueueLogger, ErrorRecordOpensTheFileAtOnceAndALaterFlushKeepsEverything) {
    TempDir dir;
    const auto path = dir.path() / "run.log";
    QueueLogger logger(path);
    logger.log(Level::Info, "t", "queued");
    logger.log(Level::Error, "t", "boom");
    EXPECT_EQ(bodies(read_text(path)), (std::vector<std::string>{"INFO:t -- queued", "ERROR:t -- boom"}));
    logger.log(Level::Info, "t", "direct");
    logger.flush();
    logger.log(Level::Info, "t", "after flush");
    EXPECT_EQ(bodies(read_text(path)), (std::vector<std::string>{"INFO:t -- queued", "ERROR:t -- boom",
                                                                 "INFO:t -- direct", "INFO:t -- after flush"}));
}

TEST(QueueLogger, FileIsPrivateAndAnEarlierRunsLinesStay) {
    TempDir dir;
    const auto path = dir.path() / "same-second.log";
    write_text(path, "earlier run\n");
    QueueLogger logger(path);
    logger.log(Level::Info, "t", "later run");
    logger.flush();
    EXPECT_EQ(bodies(read_text(path)), (std::vector<std::string>{"earlier run", "INFO:t -- later run"}));

    const auto fresh = dir.path() / "fresh.log";
    QueueLogger other(fresh);
    other.flush();
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
