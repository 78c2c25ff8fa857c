#pragma once

// The file-system access of a provider configuration: the real file system, or a fake one for
// tests (a map from path to bytes, or a real directory that stands in for a path prefix). Copies
// share one file system, so what one copy writes to a fake the others read.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_types::fs {

/** A failed file operation: whether the file was missing, the system's error number and its text. */
class IoError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { NotFound, Other };

    /** From a system error number (ENOENT is NotFound). */
    static IoError from_errno(int error_number);
    static IoError not_found() { return from_errno(2); }

    Kind kind() const noexcept { return m_kind; }
    int raw_os_error() const noexcept { return m_errno; }

    /** The system's text and " (os error N)". */
    qel_wrenfold_types::fmt::FmtResult display(qel_wrenfold_types::fmt::Formatter& f) const override;
    /** "Os { code: N, kind: NotFound, message: \"..\" }" */
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    IoError(Kind kind, int error_number, std::string message)
        : m_kind(kind), m_errno(error_number), m_message(std::move(message)) {}
    Kind m_kind;
    int m_errno;
    std::string m_message;
};

class Fs final {
public:
    using Files = std::map<std::string, std::string, std::less<>>;

    /** The real file system. */
    static Fs real();
    /** A fake holding exactly these files (path to bytes); writes add to it. */
    static Fs from_map(Files files);
    /**
     * A fake in which paths under `namespaced_to` are read from and written to `test_dir` in its
     * place; every other path is not found.
     */
    static Fs from_test_dir(std::string test_dir, std::string namespaced_to);

    /** The whole content of the file. */
    qel_wrenfold_async::Task<tl::expected<std::string, IoError>> read_to_end(std::string path) const;
    /**
     * Replaces the file's content with `bytes`, readable by its owner only. The bytes go to a
     * temporary file beside it that is then renamed over it, so a reader never sees half a file and
     * a failed write leaves the old content. Parent directories are not created.
     */
    qel_wrenfold_async::Task<tl::expected<void, IoError>> write(std::string path, std::string bytes) const;

    /** "Fs(Real)", "Fs(Fake({path: \"** redacted **\", ..}))" or "Fs(TestDir { .. })" */
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const;

    struct State;

private:
    explicit Fs(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

}  // namespace qel_types::fs
