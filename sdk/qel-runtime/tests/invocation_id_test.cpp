// Invocation ids: their form, one per operation, and the generator a bag may name instead.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fakes.h"
#include "qel_runtime/invocation_id.h"
#include "qel_wrenfold_types/body.h"

namespace qel_runtime::invocation_id {
namespace {

// A generator that answers with a fixed id, with nothing or with an error.
class FixedGenerator final : public InvocationIdGenerator {
public:
    // Each answer picks one branch of generate: a fixed id, no id at all, or an error.
    enum class Answer { Id, Nothing, Error };
    explicit FixedGenerator(Answer answer) : m_answer(answer) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("FixedGenerator"); }
    // Error breaks out of the switch to the shared error return; its message, no ids left, is what
    // TheBagsGeneratorDecides reads back from before_retry_loop.
    tl::expected<std::optional<InvocationId>, api::BoxError> generate() const override {
        switch (m_answer) {
        case Answer::Id: return InvocationId("fixed-id");
        case Answer::Nothing: return std::nullopt;
        case Answer::Error: break;
        }
        return tl::unexpected(api::BoxError::from_message("no ids left"));
    }

private:
    Answer m_answer;
};

// Everything one operation needs is built fresh per instance: a base config bag, an interceptor
// context over a fixed input, and runtime components from the complete test builder. No state
// leaks between operations that share an interceptor.
struct Operation {
    api::ConfigBag cfg = api::ConfigBag::base();
    api::InterceptorContext context{api::Input::make(std::string("input"))};
    api::RuntimeComponents rc = *api::testing::complete_builder().build();

    api::Outcome before_retry_loop(InvocationIdInterceptor& interceptor) {
        return interceptor.modify_before_retry_loop(context, rc, cfg);
    }
    // Stands in for one attempt. Each call installs a new empty request, so an id seen on a second
    // call must come from state kept across attempts rather than from the old request's headers. A
    // preset value is appended before the interceptor runs, and every value of the header is
    // returned in order.
    std::vector<std::string> transmit(InvocationIdInterceptor& interceptor, std::optional<std::string> preset = {}) {
        context.set_request(api::HttpRequest(qel_wrenfold_types::body::SdkBody::empty()));
        if (preset) context.request_mut()->headers_mut().append("zorv-sdk-invocation-id", *preset);
        EXPECT_TRUE(interceptor.modify_before_transmit(context, rc, cfg));
        std::vector<std::string> values;
        for (auto v : context.request()->headers().get_all("zorv-sdk-invocation-id")) values.emplace_back(v);
        return values;
    }
};

// Checks the 36-character hyphenated UUID layout: hyphens at 8, 13, 18 and 23, a 4 at index 14,
// one of 8, 9, a or b at index 19, and lower-case hex elsewhere. The size check is an ASSERT so
// the function returns before indexing a short string.
void expect_version_4(const std::string& id) {
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << id;
        } else {
            EXPECT_NE(std::string_view("0123456789abcdef").find(id[i]), std::string_view::npos) << id;
        }
    }
}

TEST(InvocationId, OneVersion4IdPerOperationOnEveryAttempt) {
    InvocationIdInterceptor interceptor;
    std::set<std::string> seen;
    for (int op_index = 0; op_index < 20; ++op_index) {
        Operation op;
        ASSERT_TRUE(op.before_retry_loop(interceptor));
        const auto first = op.transmit(interceptor);
        ASSERT_EQ(first.size(), 1u);
        expect_version_4(first[0]);
        // A retry starts again from the checkpoint and gets the same id.
        EXPECT_EQ(op.transmit(interceptor), first);
        // insert's second is false when an earlier one of the twenty operations sharing this
        // interceptor already drew the same id.
        EXPECT_TRUE(seen.insert(first[0]).second) << "repeated " << first[0];
    }
}

TEST(InvocationId, InterceptorsMadeOneAfterTheOtherDrawDifferentIds) {
    DefaultInvocationIdGenerator a;
    DefaultInvocationIdGenerator b;
    EXPECT_NE((*a.generate())->as_str(), (*b.generate())->as_str());
    // A fixed seed gives a fixed sequence.
    DefaultInvocationIdGenerator c(42);
    DefaultInvocationIdGenerator d(42);
    EXPECT_EQ((*c.generate())->as_str(), (*d.generate())->as_str());
}

TEST(InvocationId, AnExistingHeaderKeepsItsValueFirst) {
    InvocationIdInterceptor interceptor;
    Operation op;
    ASSERT_TRUE(op.before_retry_loop(interceptor));
    // The app's value is kept and the generated id is appended after it, giving two values.
    const auto values = op.transmit(interceptor, "from-the-app");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], "from-the-app");
    expect_version_4(values[1]);
}

TEST(InvocationId, TheBagsGeneratorDecides) {
    InvocationIdInterceptor interceptor;
    using Answer = FixedGenerator::Answer;
    {
        Operation op;
        // The generator is looked up in the operation's bag, so the same interceptor answers
        // differently in each block.
        op.cfg.store_put(SharedInvocationIdGenerator{std::make_shared<FixedGenerator>(Answer::Id)});
        ASSERT_TRUE(op.before_retry_loop(interceptor));
        EXPECT_EQ(op.transmit(interceptor), std::vector<std::string>{"fixed-id"});
    }
    {
        // No id, none in the bag: no header.
        Operation op;
        op.cfg.store_put(SharedInvocationIdGenerator{std::make_shared<FixedGenerator>(Answer::Nothing)});
        ASSERT_TRUE(op.before_retry_loop(interceptor));
        EXPECT_TRUE(op.transmit(interceptor).empty());
    }
    {
        // No id from the generator: the id already in the bag is sent.
        Operation op;
        qel_wrenfold_types::config_bag::Layer layer("earlier");
        layer.store_put(InvocationId("earlier-id"));
        op.cfg.push_layer(std::move(layer));
        op.cfg.store_put(SharedInvocationIdGenerator{std::make_shared<FixedGenerator>(Answer::Nothing)});
        ASSERT_TRUE(op.before_retry_loop(interceptor));
        EXPECT_EQ(op.transmit(interceptor), std::vector<std::string>{"earlier-id"});
    }
    {
        // With the default generator an earlier id is replaced.
        Operation op;
        op.cfg.store_put(InvocationId("earlier-id"));
        ASSERT_TRUE(op.before_retry_loop(interceptor));
        const auto values = op.transmit(interceptor);
        ASSERT_EQ(values.size(), 1u);
        expect_version_4(values[0]);
    }
    {
        Operation op;
        op.cfg.store_put(SharedInvocationIdGenerator{std::make_shared<FixedGenerator>(Answer::Error)});
        // A generator error surfaces from before_retry_loop, before any request exists.
        auto failed = op.before_retry_loop(interceptor);
        ASSERT_FALSE(failed);
        EXPECT_EQ(qel_wrenfold_types::error::display_string(failed.error().get()), "no ids left");
    }
}

TEST(InvocationId, NameHooksAndDebugForm) {
    InvocationIdInterceptor interceptor;
    EXPECT_EQ(interceptor.name(), "InvocationIdInterceptor");
    EXPECT_EQ(interceptor.hook_mask(), 0x210u);
    // The debug form quotes the id inside the type name.
    EXPECT_EQ(fmt::debug_string(InvocationId("x")), "InvocationId(\"x\")");
}

}  // namespace
}  // namespace qel_runtime::invocation_id
