#pragma once

// A command line whose arguments may hold secrets: only the code that runs it sees the text; logs
// and errors see its first word with any value after "=" redacted, and no arguments at all.

#include <string>
#include <string_view>

#include "qel_wrenfold_types/fmt.h"

namespace qel_config::sensitive_command {

namespace fmt = qel_wrenfold_types::fmt;

/**
 * The first word of `command`, then " ** arguments redacted **" when anything follows it. A first
 * word that assigns a variable ("TOKEN=x tool") shows the name and "=" only.
 */
std::string redacted_form(std::string_view command);

class CommandWithSensitiveArgs final {
public:
    explicit CommandWithSensitiveArgs(std::string command) : m_command(std::move(command)) {}

    /** The command line itself, for the code that runs it only. */
    std::string_view unredacted() const noexcept { return m_command; }

    /** The command's `redacted_form`. */
    std::string redacted() const { return redacted_form(m_command); }

    fmt::FmtResult display(fmt::Formatter& f) const { return f.write_str(redacted()); }
    /** The redacted form, quoted. */
    fmt::FmtResult render(fmt::Formatter& f) const { return fmt::write_quoted(f, redacted()); }

private:
    std::string m_command;
};

}  // namespace qel_config::sensitive_command
