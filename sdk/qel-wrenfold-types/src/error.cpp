/*
 * Holds a required error behind BoxError and renders errors to strings through a StringSink-backed
 * Formatter. ErrorChainDisplay walks source() links joining each message with ": ", then appends
 * the outer error's debug rendering in parentheses, for example "outer: inner (…)". Format results
 * are discarded when building strings.
 */
#include "qel_wrenfold_types/error.h"

#include "qel_wrenfold_types/fatal.h"

namespace qel_wrenfold_types::error {

BoxError::BoxError(std::unique_ptr<Error> error) : m_error(std::move(error)) {
    if (!m_error) fatal::fatal("BoxError holds an error");
}

BoxError BoxError::from_message(std::string message) { return BoxError(MessageError(std::move(message))); }

std::string display_string(const Error& error) {
    std::string out;
    fmt::StringSink sink(out);
    fmt::Formatter f(sink);
    (void)error.display(f);
    return out;
}

fmt::FmtResult ErrorChainDisplay::display(fmt::Formatter& f) const {
    // Iterative so that a long chain cannot exhaust the stack.
    for (const Error* e = &m_error; e != nullptr; e = e->source()) {
        if (e != &m_error) QEL_FMT_TRY(f.write_str(": "));
        QEL_FMT_TRY(e->display(f));
    }
    QEL_FMT_TRY(f.write_str(" ("));
    QEL_FMT_TRY(m_error.render(f));
    return f.write_str(")");
}

std::string ErrorChainDisplay::to_string() const {
    std::string out;
    fmt::StringSink sink(out);
    fmt::Formatter f(sink);
    (void)display(f);
    return out;
}

}  // namespace qel_wrenfold_types::error
