#pragma once

// The shared handle through which every replaceable SDK component is held: a cheaply copied,
// atomically reference-counted pointer to the implementation behind an interface. The last handle
// released destroys the implementation, on whichever thread releases it.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::shared {

/** A string literal usable as a template argument (the handle's rendering name). */
template <std::size_t N>
struct FixedString {
    constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, value); }  // NOLINT: literal conversion
    constexpr std::string_view view() const { return {value, N - 1}; }
    char value[N];
};

/**
 * The shared handle of interface `I` (which renders itself through `render(Formatter&) const`).
 * Renders as `Name(<the implementation's rendering>)`, or as `Name { Field: <rendering> }` when the
 * handle names its one field.
 */
template <class I, FixedString Name, FixedString Field = "">
class Shared {
public:
    using Interface = I;

    /** Boxes an implementation value into a new reference-counted block. */
    template <class Impl>
    requires std::is_base_of_v<I, std::remove_cvref_t<Impl>>
    static Shared make(Impl&& impl) {
        return Shared(std::make_shared<std::remove_cvref_t<Impl>>(std::forward<Impl>(impl)));
    }

    /** Shares an existing pointer to an implementation; a null pointer is a caller's bug. */
    template <class Impl>
    requires std::is_base_of_v<I, Impl>
    explicit Shared(std::shared_ptr<Impl> impl) : m_inner(std::move(impl)) {
        if (!m_inner) fatal::fatal("a shared handle needs an implementation");
    }

    I& operator*() const noexcept { return *m_inner; }
    I* operator->() const noexcept { return m_inner.get(); }
    I& get() const noexcept { return *m_inner; }
    const std::shared_ptr<I>& ptr() const noexcept { return m_inner; }
    /** Whether two handles hold the same implementation. */
    bool same(const Shared& other) const noexcept { return m_inner == other.m_inner; }
    long use_count() const noexcept { return m_inner.use_count(); }

    fmt::FmtResult render(fmt::Formatter& f) const {
        auto inner = [&](fmt::Formatter& g) { return m_inner->render(g); };
        if constexpr (Field.view().empty()) {
            return f.debug_tuple(Name.view()).field_with(inner).finish();
        } else {
            return f.debug_struct(Name.view()).field_with(Field.view(), inner).finish();
        }
    }

private:
    std::shared_ptr<I> m_inner;
};

}  // namespace qel_wrenfold_types::shared
