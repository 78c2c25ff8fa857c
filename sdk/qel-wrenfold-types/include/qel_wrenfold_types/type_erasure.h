#pragma once

// Values whose type only the code at either end knows: `TypeErasedBox` holds any value with its
// printer and, optionally, a clone function; `TypeErasedError` holds an error and also shows it
// through the error interface. The typed value comes back only by naming its type; a box asked for
// another type says so and stays intact.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::type_erasure {

/** A 128-bit identity per type, unique in the program and fixed for its run. */
struct TypeId {
    std::uint64_t high;
    std::uint64_t low;

    /** The second half, already well mixed: the hash of configuration-layer tables. */
    std::uint64_t hash() const noexcept { return low; }
    friend bool operator==(const TypeId&, const TypeId&) = default;
};

namespace detail {

// One writable object per type: its address is unique for the whole program, so no two types can
// share an id (a constant could be merged with another by the linker; a writable object cannot).
template <class T>
struct TypeTag {
    static inline char tag = 0;
};

constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// What the holder of an erased value needs of its type: its id, how to destroy it, and how to move
// it between two inline buffers.
struct TypeInfo {
    TypeId (*id)() noexcept;
    void (*destroy)(void* value, bool in_place) noexcept;
    void (*relocate)(void* destination, void* source) noexcept;
};

}  // namespace detail

template <class T>
TypeId type_id() noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(&detail::TypeTag<std::remove_cvref_t<T>>::tag);
    return TypeId{address, detail::mix64(address)};
}

namespace detail {

// Empty values live inside the holder itself, so boxing one allocates nothing.
template <class T>
inline constexpr bool STORED_IN_PLACE = std::is_empty_v<T> && sizeof(T) <= 8 &&
                                        alignof(T) <= 8 && std::is_nothrow_move_constructible_v<T>;

template <class T>
inline constexpr TypeInfo TYPE_INFO{
    &type_id<T>,
    [](void* value, bool in_place) noexcept {
        if (in_place) {
            static_cast<T*>(value)->~T();
        } else {
            delete static_cast<T*>(value);
        }
    },
    [](void* destination, void* source) noexcept {
        if constexpr (STORED_IN_PLACE<T>) {
            ::new (destination) T(std::move(*static_cast<T*>(source)));
            static_cast<T*>(source)->~T();
        }
    },
};

// The owned value with its type information; shared by both holders.
class ErasedValue final {
public:
    ErasedValue() noexcept = default;
    template <class T>
    explicit ErasedValue(T&& value) : m_type(&TYPE_INFO<std::remove_cvref_t<T>>) {
        using V = std::remove_cvref_t<T>;
        if constexpr (STORED_IN_PLACE<V>) {
            m_value = ::new (static_cast<void*>(m_inline)) V(std::forward<T>(value));
        } else {
            m_value = new V(std::forward<T>(value));
        }
    }
    ErasedValue(ErasedValue&& other) noexcept { take(other); }
    ErasedValue& operator=(ErasedValue&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    ~ErasedValue() { reset(); }

    bool holds(const TypeId& id) const noexcept { return m_type != nullptr && m_type->id() == id; }
    std::optional<TypeId> id() const noexcept { return m_type ? std::optional<TypeId>(m_type->id()) : std::nullopt; }
    bool in_place() const noexcept { return m_value == static_cast<const void*>(m_inline); }
    template <class T>
    T* get() const noexcept {
        return holds(type_id<T>()) ? static_cast<T*>(m_value) : nullptr;
    }
    void reset() noexcept {
        if (m_type) m_type->destroy(m_value, in_place());
        m_type = nullptr;
        m_value = nullptr;
    }

private:
    void take(ErasedValue& other) noexcept {
        m_type = std::exchange(other.m_type, nullptr);
        if (other.in_place()) {
            m_type->relocate(m_inline, other.m_inline);
            m_value = m_inline;
            other.m_value = nullptr;
        } else {
            m_value = std::exchange(other.m_value, nullptr);
        }
    }

    void* m_value = nullptr;
    const TypeInfo* m_type = nullptr;
    alignas(8) unsigned char m_inline[8] = {};
};

}  // namespace detail

/** A value of any type with its printer and, when made by `new_with_clone`, its clone function. */
class TypeErasedBox final {
public:
    using DebugFn = fmt::FmtResult (*)(const TypeErasedBox& box, fmt::Formatter& f);
    using CloneFn = TypeErasedBox (*)(const TypeErasedBox& box);

    /** A box without clone function (C++ spells the `new` constructor `make`). */
    template <class T>
    static TypeErasedBox make(T value) {
        return TypeErasedBox(detail::ErasedValue(std::move(value)), &debug_impl<T>, nullptr);
    }

    /** A box whose value can be copied through `try_clone`; the copies can be copied again. */
    template <class T>
    requires std::copy_constructible<T>
    static TypeErasedBox new_with_clone(T value) {
        return TypeErasedBox(detail::ErasedValue(std::move(value)), &debug_impl<T>, &clone_impl<T>);
    }

    TypeErasedBox(TypeErasedBox&&) noexcept = default;
    TypeErasedBox& operator=(TypeErasedBox&&) noexcept = default;

    /** The owned value; when the box holds another type, the very same box comes back unchanged. */
    template <class T>
    tl::expected<T, TypeErasedBox> downcast() && {
        T* typed = m_value.get<T>();
        if (typed == nullptr) return tl::unexpected(std::move(*this));
        T out = std::move(*typed);
        m_value.reset();
        m_debug_fn = nullptr;
        m_clone_fn = nullptr;
        return out;
    }

    /** The value under its type, or null when the box holds another type. */
    template <class T>
    const T* downcast_ref() const noexcept {
        return m_value.get<T>();
    }
    template <class T>
    T* downcast_mut() noexcept {
        return m_value.get<T>();
    }
    template <class T>
    bool is() const noexcept {
        return m_value.holds(type_id<T>());
    }

    /** A new box holding an equal, independent value, or none when there is no clone function. */
    std::optional<TypeErasedBox> try_clone() const {
        if (m_clone_fn == nullptr) return std::nullopt;
        return m_clone_fn(*this);
    }

    bool has_clone() const noexcept { return m_clone_fn != nullptr; }
    std::optional<TypeId> held_type() const noexcept { return m_value.id(); }
    /** Whether the value lives inside the box itself (empty values do: no allocation). */
    bool stores_in_place() const noexcept { return m_value.in_place(); }

    /** "TypeErasedBox[Clone]:" or "TypeErasedBox[!Clone]:", then the value's own rendering. */
    fmt::FmtResult render(fmt::Formatter& f) const {
        QEL_FMT_TRY(f.write_str("TypeErasedBox["));
        QEL_FMT_TRY(f.write_str(m_clone_fn ? "Clone" : "!Clone"));
        QEL_FMT_TRY(f.write_str("]:"));
        if (m_debug_fn == nullptr) fatal::fatal("type-checked");
        return m_debug_fn(*this, f);
    }

private:
    TypeErasedBox(detail::ErasedValue value, DebugFn debug_fn, CloneFn clone_fn) noexcept
        : m_value(std::move(value)), m_debug_fn(debug_fn), m_clone_fn(clone_fn) {}

    template <class T>
    static fmt::FmtResult debug_impl(const TypeErasedBox& box, fmt::Formatter& f) {
        const T* value = box.downcast_ref<T>();
        if (value == nullptr) fatal::fatal("type-checked");
        return fmt::render_value(f, *value);
    }

    template <class T>
    static TypeErasedBox clone_impl(const TypeErasedBox& box) {
        const T* value = box.downcast_ref<T>();
        if (value == nullptr) fatal::fatal("typechecked");
        return new_with_clone(T(*value));
    }

    detail::ErasedValue m_value;
    DebugFn m_debug_fn = nullptr;
    CloneFn m_clone_fn = nullptr;
};

/** An error of any type: shown through the error interface, taken back by naming its type. */
class TypeErasedError final : public error::Error {
public:
    using DebugFn = fmt::FmtResult (*)(const TypeErasedError& box, fmt::Formatter& f);
    using ErrorFn = const error::Error& (*)(const TypeErasedError& box);

    template <class E>
    requires std::is_base_of_v<error::Error, E>
    static TypeErasedError make(E error) {
        return TypeErasedError(detail::ErasedValue(std::move(error)), &debug_impl<E>, &error_impl<E>);
    }

    TypeErasedError(TypeErasedError&&) noexcept = default;
    TypeErasedError& operator=(TypeErasedError&&) noexcept = default;

    template <class E>
    tl::expected<E, TypeErasedError> downcast() && {
        E* typed = m_value.get<E>();
        if (typed == nullptr) return tl::unexpected(std::move(*this));
        E out = std::move(*typed);
        m_value.reset();
        m_debug_fn = nullptr;
        m_error_fn = nullptr;
        return out;
    }

    template <class E>
    const E* downcast_ref() const noexcept {
        return m_value.get<E>();
    }
    template <class E>
    bool is() const noexcept {
        return m_value.holds(type_id<E>());
    }

    /** The held error's display text, unchanged. */
    fmt::FmtResult display(fmt::Formatter& f) const override { return as_error().display(f); }
    /** "TypeErasedError:" followed directly by the held error's rendering. */
    fmt::FmtResult render(fmt::Formatter& f) const override {
        QEL_FMT_TRY(f.write_str("TypeErasedError:"));
        if (m_debug_fn == nullptr) fatal::fatal("typechecked");
        return m_debug_fn(*this, f);
    }
    /** The held error's source, unchanged. */
    const error::Error* source() const noexcept override { return as_error().source(); }

    const error::Error& as_error() const {
        if (m_error_fn == nullptr) fatal::fatal("typechecked");
        return m_error_fn(*this);
    }

private:
    TypeErasedError(detail::ErasedValue value, DebugFn debug_fn, ErrorFn error_fn) noexcept
        : m_value(std::move(value)), m_debug_fn(debug_fn), m_error_fn(error_fn) {}

    template <class E>
    static fmt::FmtResult debug_impl(const TypeErasedError& box, fmt::Formatter& f) {
        const E* value = box.downcast_ref<E>();
        if (value == nullptr) fatal::fatal("typechecked");
        return value->render(f);
    }

    template <class E>
    static const error::Error& error_impl(const TypeErasedError& box) {
        const E* value = box.downcast_ref<E>();
        if (value == nullptr) fatal::fatal("typechecked");
        return *value;
    }

    detail::ErasedValue m_value;
    DebugFn m_debug_fn = nullptr;
    ErrorFn m_error_fn = nullptr;
};

}  // namespace qel_wrenfold_types::type_erasure
