/*
 * Tests type_id, TypeErasedBox and TypeErasedError. A box made with make has no clone function and
 * renders with a "[!Clone]" prefix, while new_with_clone renders "[Clone]" and supports try_clone;
 * downcast_ref and downcast_mut give nullptr on the wrong type, and the by-value downcast hands
 * the same box back as its error. Further tests cover an empty value stored in place, the value
 * being destroyed once, moving a box across threads, and an error box that forwards render,
 * display and source.
 */
#include "qel_wrenfold_types/type_erasure.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qel_wrenfold_types::type_erasure {
namespace {

struct RequestAttempts {
    std::uint32_t attempts;
    fmt::FmtResult render(fmt::Formatter& f) const {
        // Renders through debug_struct, so the box output below shows the nested "RequestAttempts
        // { attempts: 3 }" form.
        return f.debug_struct("RequestAttempts").field("attempts", attempts).finish();
    }
};

struct Feature {
    std::string name;
    friend bool operator==(const Feature&, const Feature&) = default;
    // Renders its bare name unquoted, so a vector of them renders as a bracketed, comma-separated
    // list of names.
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str(name); }
};

TEST(TypeIds, DistinctPerTypeAndStable) {
    EXPECT_EQ(type_id<int>(), type_id<int>());
    // References and const are stripped, so these give the same id as the plain type.
    EXPECT_EQ(type_id<const int&>(), type_id<int>());
    EXPECT_NE(type_id<int>(), type_id<unsigned>());
    EXPECT_NE(type_id<RequestAttempts>(), type_id<Feature>());
    EXPECT_NE(type_id<std::vector<int>>(), type_id<std::vector<long>>());
    // int and long give different hashes as well as different ids.
    EXPECT_NE(type_id<int>().hash(), type_id<long>().hash());
}

TEST(TypeErasedBox, WithoutCloneRendersNotCloneAndCannotBeCopied) {
    const TypeErasedBox box = TypeErasedBox::make(RequestAttempts{3});
    EXPECT_EQ(fmt::debug_string(box), "TypeErasedBox[!Clone]:RequestAttempts { attempts: 3 }");
    // A box built with make has no clone function, so try_clone gives an empty optional.
    EXPECT_FALSE(box.try_clone().has_value());
    EXPECT_FALSE(box.has_clone());
}

TEST(TypeErasedBox, WithCloneCopiesIndependently) {
    TypeErasedBox box = TypeErasedBox::new_with_clone(std::vector<Feature>{{"S3_EXPRESS"}, {"RETRY_MODE"}});
    EXPECT_EQ(fmt::debug_string(box), "TypeErasedBox[Clone]:[S3_EXPRESS, RETRY_MODE]");
    std::optional<TypeErasedBox> copy = box.try_clone();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(fmt::debug_string(*copy), fmt::debug_string(box));
    // The copy is independent and can itself be copied.
    copy->downcast_mut<std::vector<Feature>>()->push_back({"SSO"});
    EXPECT_EQ(box.downcast_ref<std::vector<Feature>>()->size(), 2u);
    std::optional<TypeErasedBox> copy_of_copy = copy->try_clone();
    ASSERT_TRUE(copy_of_copy.has_value());
    // The copy of the copy sees three elements, so try_clone copies the value as it stands at that
    // moment.
    EXPECT_EQ(copy_of_copy->downcast_ref<std::vector<Feature>>()->size(), 3u);
}

TEST(TypeErasedBox, WrongTypeDowncastHandsTheSameBoxBack) {
    TypeErasedBox box = TypeErasedBox::new_with_clone(std::string("eu-north-1"));
    // Address kept so the round trip below can show the value was not moved to a new place.
    const void* value_address = box.downcast_ref<std::string>();
    EXPECT_EQ(box.downcast_ref<int>(), nullptr);
    EXPECT_EQ(box.downcast_mut<int>(), nullptr);

    // The by-value downcast consumes the box; on a wrong type has_value is false and error() holds
    // the box.
    auto wrong = std::move(box).downcast<int>();
    ASSERT_FALSE(wrong.has_value());
    TypeErasedBox back = std::move(wrong.error());
    // The returned box holds the value at its original address.
    EXPECT_EQ(back.downcast_ref<std::string>(), value_address);  // same value, not a copy
    EXPECT_TRUE(back.has_clone());                               // same clone function
    EXPECT_EQ(fmt::debug_string(back), "TypeErasedBox[Clone]:\"eu-north-1\"");

    auto right = std::move(back).downcast<std::string>();
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(*right, "eu-north-1");
}

TEST(TypeErasedBox, EmptyValueNeedsNoAllocation) {
    // fmt::Unit holds no data and is stored in place, while a std::string is not, as the last
    // check shows.
    TypeErasedBox box = TypeErasedBox::make(fmt::Unit{});
    EXPECT_TRUE(box.stores_in_place());
    EXPECT_EQ(fmt::debug_string(box), "TypeErasedBox[!Clone]:()");
    TypeErasedBox moved = std::move(box);  // moving relocates the in-place value
    EXPECT_TRUE(moved.stores_in_place());
    EXPECT_NE(moved.downcast_ref<fmt::Unit>(), nullptr);
    EXPECT_EQ(box.downcast_ref<fmt::Unit>(), nullptr);  // NOLINT: the moved-from box holds nothing
    EXPECT_FALSE(TypeErasedBox::make(std::string("x")).stores_in_place());
}

TEST(TypeErasedBox, DestroysItsValueOnce) {
    auto counter = std::make_shared<int>(0);
    {
        TypeErasedBox box = TypeErasedBox::new_with_clone(counter);
        // The box holds one more reference (2), the clone adds one (3), the move adds none, and
        // leaving the scope destroys each held value once, back to 1.
        EXPECT_EQ(counter.use_count(), 2);
        auto copy = box.try_clone();
        EXPECT_EQ(counter.use_count(), 3);
        TypeErasedBox moved = std::move(box);
        EXPECT_EQ(counter.use_count(), 3);
    }
    EXPECT_EQ(counter.use_count(), 1);
}

TEST(TypeErasedBox, MovesBetweenThreads) {
    TypeErasedBox box = TypeErasedBox::make(RequestAttempts{7});
    std::string rendered;
    // The box is moved into the lambda's capture and rendered on another thread.
    std::thread([b = std::move(box), &rendered]() { rendered = fmt::debug_string(b); }).join();
    EXPECT_EQ(rendered, "TypeErasedBox[!Clone]:RequestAttempts { attempts: 7 }");
}

class InnerImdsError final : public error::Error {
public:
    fmt::FmtResult display(fmt::Formatter& f) const override {
        return f.write_str("failing status code returned from IMDS");
    }
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("BadStatus"); }
};

class WrappingError final : public error::Error {
public:
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str("outer"); }
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.debug_struct("WrappingError").finish(); }
    // Returns the member's address, so a chain walk reaches the inner error.
    const error::Error* source() const noexcept override { return &m_inner; }

private:
    InnerImdsError m_inner;
};

TEST(TypeErasedError, ShowsTheHeldErrorUnchanged) {
    const TypeErasedError e = TypeErasedError::make(InnerImdsError{});
    // The box's render adds "TypeErasedError:" before the held error's rendering, while display
    // passes through unchanged.
    EXPECT_EQ(fmt::debug_string(e), "TypeErasedError:BadStatus");
    EXPECT_EQ(error::display_string(e), "failing status code returned from IMDS");
    EXPECT_EQ(e.source(), nullptr);

    const TypeErasedError w = TypeErasedError::make(WrappingError{});
    ASSERT_NE(w.source(), nullptr);
    // The box's source is the same pointer the held error returns.
    EXPECT_EQ(w.source(), w.downcast_ref<WrappingError>()->source());
    // The chain text is the outer display, then ": " and the source's display, then the box's
    // debug rendering in parentheses.
    EXPECT_EQ(error::ErrorChainDisplay(w).to_string(),
              "outer: failing status code returned from IMDS (TypeErasedError:WrappingError)");
}

TEST(TypeErasedError, DowncastHandsBackOnWrongType) {
    TypeErasedError e = TypeErasedError::make(InnerImdsError{});
    auto wrong = std::move(e).downcast<WrappingError>();
    ASSERT_FALSE(wrong.has_value());
    TypeErasedError back = std::move(wrong.error());
    EXPECT_TRUE(back.is<InnerImdsError>());
    auto right = std::move(back).downcast<InnerImdsError>();
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(error::display_string(*right), "failing status code returned from IMDS");
    // An error box is itself an error and fits into a BoxError.
    error::BoxError boxed(TypeErasedError::make(InnerImdsError{}));
    EXPECT_TRUE(boxed.is<TypeErasedError>());
}

}  // namespace
}  // namespace qel_wrenfold_types::type_erasure
