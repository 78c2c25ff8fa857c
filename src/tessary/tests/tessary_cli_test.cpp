#include "tessary/cli.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "utils/tests/capture_logger.h"
#include "utils/tests/test_env.h"

namespace {

namespace tessary = varnhold::tessary;
using varnhold::test::ScopedCapture;
using varnhold::test::TempDir;
using varnhold::test::write_text;

TEST(SidecarProbe, WhatTheToolSaysDecidesExistAndVersion) {
    struct Case {
        const char* script;
        tessary::TessaryCliConfig expected;
        const char* log;
    };
    const Case cases[] = {
        {"echo 'tessary version 1.4.2'",
         {true, "1.4.2"},
         "INFO:varnhold::tessary::cli -- Sidecar tessary cli invoked successfully. tessary version 1.4.2"},
        {"printf '1.4.2\\n\\n'",
         {true, "1.4.2"},
         "INFO:varnhold::tessary::cli -- Sidecar tessary cli invoked successfully. 1.4.2"},
        {"echo 'tessary version  2.0.0-beta (build 7)  '", {true, "2.0.0-beta (build 7)"}, nullptr},
        {"echo 'tessary version 1.4.2'; echo 'deprecated flag' >&2",
         {false, std::nullopt},
         "ERROR:varnhold::tessary::cli -- Sidecar failed. stderr: deprecated flag, success: true"},
        {"echo 'tessary version 1.4.2'; exit 2",
         {false, std::nullopt},
         "ERROR:varnhold::tessary::cli -- Sidecar failed. stderr: , success: false"},
        {"printf '  \\n'",
         {false, std::nullopt},
         "ERROR:varnhold::tessary::cli -- Sidecar failed. stderr: , success: true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        TempDir dir;
        const auto program = dir.path() / "tessary";
        write_text(program, std::string("#!/bin/sh\n[ \"$1\" = --version ] || exit 9\n") + c.script + "\n");
        ::chmod(program.c_str(), 0755);
        ScopedCapture capture;
        EXPECT_EQ(tessary::probe_tessary_cli_at(program), c.expected);
        if (c.log != nullptr) {
            EXPECT_EQ(capture.lines(), std::vector<std::string>{c.log});
        }
    }
}

TEST(SidecarProbe, MissingToolIsLoggedAndAnswersNotPresent) {
    TempDir dir;
    ScopedCapture capture;
    EXPECT_EQ(tessary::probe_tessary_cli_at(dir.path() / "tessary"), tessary::TessaryCliConfig{});
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{
                  "ERROR:varnhold::tessary::cli -- Failed to execute sidecar: No such file or directory (os error 2)"});
}

TEST(SidecarProbe, ToolIsLookedForBesideTheExecutable) {
    auto path = tessary::sidecar_path("tessary");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "tessary");
    EXPECT_TRUE(std::filesystem::exists(path->parent_path() / "varnhold_tessary_tests"));
}

}  // namespace
