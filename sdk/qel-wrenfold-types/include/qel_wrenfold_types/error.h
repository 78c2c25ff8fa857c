#pragma once

// The error interface every SDK error implements (a fixed display text, a diagnostic rendering
// and an optional source), the owning `BoxError`, and `ErrorChainDisplay`, the one-line text of
// an error with all its causes that log lines use.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::error {

class Error {
public:
    virtual ~Error() = default;
    /** The fixed text of this error; it does not repeat the cause. */
    virtual fmt::FmtResult display(fmt::Formatter& f) const = 0;
    /** The diagnostic rendering (record convention). */
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    /** The error that caused this one, if any. */
    virtual const Error* source() const noexcept { return nullptr; }
};

/** An owned error of any type; never empty once made. */
class BoxError final {
public:
    template <class E>
    requires std::is_base_of_v<Error, std::remove_cvref_t<E>> &&(!std::is_same_v<std::remove_cvref_t<E>, BoxError>)
        BoxError(E&& error)  // NOLINT: an error converts to its box implicitly, as `?` would
        : m_error(std::make_unique<std::remove_cvref_t<E>>(std::forward<E>(error))) {}
    explicit BoxError(std::unique_ptr<Error> error);

    /** An error that is only a text (display: the text; rendering: the quoted text). */
    static BoxError from_message(std::string message);

    BoxError(BoxError&&) noexcept = default;
    BoxError& operator=(BoxError&&) noexcept = default;

    const Error& get() const noexcept { return *m_error; }
    const Error* operator->() const noexcept { return m_error.get(); }

    template <class E>
    const E* downcast_ref() const noexcept {
        return dynamic_cast<const E*>(m_error.get());
    }
    template <class E>
    bool is() const noexcept {
        return downcast_ref<E>() != nullptr;
    }
    /** Takes the error out as E; on another type the box is left as it was and none is returned. */
    template <class E>
    std::unique_ptr<E> downcast() noexcept {
        if (auto* typed = dynamic_cast<E*>(m_error.get())) {
            m_error.release();
            return std::unique_ptr<E>(typed);
        }
        return nullptr;
    }

    fmt::FmtResult display(fmt::Formatter& f) const { return m_error->display(f); }
    fmt::FmtResult render(fmt::Formatter& f) const { return m_error->render(f); }
    const Error* source() const noexcept { return m_error->source(); }

private:
    std::unique_ptr<Error> m_error;
};

/** An error whose display text is its message. */
class MessageError final : public Error {
public:
    explicit MessageError(std::string message) : m_message(std::move(message)) {}
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str(m_message); }
    fmt::FmtResult render(fmt::Formatter& f) const override { return fmt::write_quoted(f, m_message); }

private:
    std::string m_message;
};

/** The display text of an error alone. */
std::string display_string(const Error& error);

/**
 * The one-line text of an error chain: display texts from the outermost error to the innermost
 * cause joined by ": ", then " (" + the outermost error's rendering + ")".
 */
class ErrorChainDisplay final {
public:
    explicit ErrorChainDisplay(const Error& error) noexcept : m_error(error) {}
    explicit ErrorChainDisplay(const BoxError& error) noexcept : m_error(error.get()) {}

    fmt::FmtResult display(fmt::Formatter& f) const;
    std::string to_string() const;

private:
    const Error& m_error;
};

}  // namespace qel_wrenfold_types::error
