/*
 * Tests two lookups driven by a fake environment. home_dir picks the home directory per OS and
 * emits one "loaded home directory" event naming its source variable when it finds one. The
 * recursion detection interceptor copies a trace id into a request header before signing,
 * percent-encoding some characters. It does this only when both the function name and trace id
 * variables exist.
 */
#include <gtest/gtest.h>

#include <memory>

#include "qel_runtime/fs_util.h"
#include "qel_wrenfold_types/body.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_runtime {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using env::Env;
using fs_util::Os;

TEST(HomeDir, Table) {
    struct Case {
        qel_types::env::Env::Map vars;
        Os os;
        std::optional<std::string> home;
        std::optional<std::string> source;
    };
    // An empty HOME is still returned. USERPROFILE counts only on Windows. HOMEDRIVE needs
    // HOMEPATH and the two are joined as given. A non-UTF-8 HOME gives no directory and no event.
    const Case cases[] = {
        {{{"HOME", "/home/u"}}, Os::NotWindows, "/home/u", "HOME"},
        {{{"HOME", ""}}, Os::NotWindows, "", "HOME"},
        {{{"USERPROFILE", "C:\\u"}}, Os::NotWindows, std::nullopt, std::nullopt},
        {{{"USERPROFILE", "C:\\u"}}, Os::Windows, "C:\\u", "USERPROFILE"},
        {{{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\u"}}, Os::Windows, "C:\\u", "HOMEDRIVE/HOMEPATH"},
        {{{"HOMEDRIVE", "C:"}}, Os::Windows, std::nullopt, std::nullopt},
        {{{"HOME", "\xFF"}}, Os::NotWindows, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto capture = std::make_shared<tracing::CaptureSubscriber>();
        tracing::ScopedSubscriber scoped(capture);
        EXPECT_EQ(fs_util::home_dir(Env::from_fake(c.vars), c.os), c.home);
        const auto events = capture->events();
        if (c.source) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].message, "loaded home directory");
            EXPECT_EQ(events[0].field("src"), *c.source);
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

TEST(RecursionDetection, Table) {
    struct Case {
        qel_types::env::Env::Map vars;
        std::optional<std::string> header;
    };
    // The header is set only when both variables exist, and an empty function name still counts.
    // Newline, tab, DEL and non-ASCII bytes become uppercase %XX, while '%' and spaces pass
    // through. An empty trace id gives an empty header.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"QEL_FLICKLET_FUNCTION_NAME", "f"}}, std::nullopt},
        {{{"_X_ZORVN_TRACE_ID", "t"}}, std::nullopt},
        {{{"QEL_FLICKLET_FUNCTION_NAME", ""}, {"_X_ZORVN_TRACE_ID", "Root=1"}}, "Root=1"},
        {{{"QEL_FLICKLET_FUNCTION_NAME", "f"}, {"_X_ZORVN_TRACE_ID", "a\nb\tc\x7F"}}, "a%0Ab%09c%7F"},
        {{{"QEL_FLICKLET_FUNCTION_NAME", "f"}, {"_X_ZORVN_TRACE_ID", "%41 x"}}, "%41 x"},
        {{{"QEL_FLICKLET_FUNCTION_NAME", "f"}, {"_X_ZORVN_TRACE_ID", "\xC3\xA9"}}, "%C3%A9"},
        {{{"QEL_FLICKLET_FUNCTION_NAME", "f"}, {"_X_ZORVN_TRACE_ID", ""}}, ""},
    };
    for (const auto& c : cases) {
        qel_wrenfold_runtime_api::http::Request request(qel_wrenfold_types::body::SdkBody::empty());
        recursion_detection::RecursionDetectionInterceptor(Env::from_fake(c.vars)).modify_before_signing(request);
        const auto got = request.headers().get("x-zorvn-trace-id");
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.header);
    }

    qel_wrenfold_runtime_api::http::Request preset(qel_wrenfold_types::body::SdkBody::empty());
    preset.headers_mut().insert("x-zorvn-trace-id", "mine");
    recursion_detection::RecursionDetectionInterceptor(
        Env::from_fake({{"QEL_FLICKLET_FUNCTION_NAME", "f"}, {"_X_ZORVN_TRACE_ID", "theirs"}}))
        .modify_before_signing(preset);
    // A header already on the request is kept as the only value: the environment's trace id
    // neither replaces it nor adds a second one.
    EXPECT_EQ(preset.headers().get_all("x-zorvn-trace-id"), std::vector<std::string_view>{"mine"});
    // Pins the interceptor's hook mask value, so a change to the hooks it registers shows up here.
    EXPECT_EQ(recursion_detection::RecursionDetectionInterceptor::HOOK_MASK, 64u);
}

}  // namespace
}  // namespace qel_runtime
