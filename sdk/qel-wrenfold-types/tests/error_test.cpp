/*
 * Exercises error chains with ProbeError, a test error that displays only its kind, renders as a
 * ProbeError record and exposes an optional boxed cause through source(). ErrorChainDisplay is
 * expected to join every display in the chain with ": " and then append the outermost error's
 * render in parentheses. Other tests walk source() over a very long chain without recursion, and
 * check that BoxError::downcast hands out the error only for the matching concrete type.
 */
#include "qel_wrenfold_types/error.h"

#include <gtest/gtest.h>

#include <optional>

namespace qel_wrenfold_types::error {
namespace {

// A connector-like error: fixed display per kind, rendering as a record, optional source.
class ProbeError final : public Error {
public:
    ProbeError(std::string kind, std::optional<BoxError> source)
        : m_kind(std::move(kind)), m_source(std::move(source)) {}
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str(m_kind); }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("ProbeError")
            .field("kind", m_kind)
            .field_with("source",
                        [&](fmt::Formatter& ff) -> fmt::FmtResult {
                            // An absent cause prints None; a present one prints Some(...) around
                            // the cause's own render, which is how the nested record appears in
                            // the second chain expectation below.
                            if (!m_source) return ff.write_str("None");
                            return ff.debug_tuple("Some").field(*m_source).finish();
                        })
            .finish();
    }
    // The pointer refers into m_source, so it is valid only while this ProbeError lives; nullptr
    // is what ends the source() walks in the tests.
    const Error* source() const noexcept override { return m_source ? &m_source->get() : nullptr; }

private:
    std::string m_kind;
    std::optional<BoxError> m_source;
};

TEST(ErrorChainDisplay, JoinsEveryCauseThenRendersTheOutermost) {
    const ProbeError inner("timeout", BoxError::from_message("connection timed out after 3.1s"));
    const ProbeError outer("dispatch failure", BoxError(ProbeError("timeout", BoxError::from_message("deadline"))));
    EXPECT_EQ(display_string(outer), "dispatch failure");  // the display never repeats the cause
    // For inner the chain is "timeout", then the message, joined by ": ", followed by inner's full
    // render in parentheses.
    EXPECT_EQ(ErrorChainDisplay(inner).to_string(),
              "timeout: connection timed out after 3.1s "
              "(ProbeError { kind: \"timeout\", source: Some(\"connection timed out after 3.1s\") })");
    EXPECT_EQ(ErrorChainDisplay(outer).to_string(),
              "dispatch failure: timeout: deadline (ProbeError { kind: \"dispatch failure\", source: "
              "Some(ProbeError { kind: \"timeout\", source: Some(\"deadline\") }) })");
}

TEST(ErrorChainDisplay, ErrorWithoutSource) {
    const BoxError e = BoxError::from_message("plain");
    // With no cause the chain is just the message, and the parenthesised render of a message error
    // is the same text quoted.
    EXPECT_EQ(ErrorChainDisplay(e).to_string(), "plain (\"plain\")");
}

TEST(ErrorChainDisplay, DeepChainsDoNotRecurse) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer follows calls on a shadow stack of 65,536 frames, and releasing this chain "
                    "takes more; the other builds run this test";
#endif
    BoxError chain = BoxError::from_message("root");
    // Each pass moves the previous chain in as the new layer's source, so the root ends up 10000
    // links deep and depth counts 10001 errors.
    for (int i = 0; i < 10000; ++i) chain = BoxError(ProbeError("layer", std::move(chain)));
    int depth = 0;
    for (const Error* e = &chain.get(); e != nullptr; e = e->source()) ++depth;
    EXPECT_EQ(depth, 10001);
    std::string out;
    fmt::StringSink sink(out);
    fmt::Formatter f(sink);
    // Only the chain part: the rendering of such a chain is recursive by nature.
    for (const Error* e = &chain.get(); e != nullptr; e = e->source()) (void)e->display(f);
    // Every layer displays "layer" (5 bytes) and the root displays "root" (4 bytes), and display
    // adds no separator, giving 10000 × 5 + 4.
    EXPECT_EQ(out.size(), 10000 * 5 + 4);
}

TEST(BoxError, DowncastByConcreteType) {
    BoxError e(ProbeError("io error", std::nullopt));
    EXPECT_TRUE(e.is<ProbeError>());
    EXPECT_FALSE(e.is<MessageError>());
    EXPECT_EQ(e.downcast<MessageError>(), nullptr);  // wrong type: the box keeps its error
    EXPECT_EQ(display_string(e.get()), "io error");
    // Downcasting to the concrete type succeeds and yields a non-null result that dereferences to
    // the ProbeError.
    const auto taken = e.downcast<ProbeError>();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(display_string(*taken), "io error");
}

}  // namespace
}  // namespace qel_wrenfold_types::error
