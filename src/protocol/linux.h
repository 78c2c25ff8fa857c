#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace varnhold::protocol {

class IPCProtocolHandler;

/** Stores the scheme in the handler and registers this program as its handler with the desktop. */
tl::expected<void, std::string> register_scheme(IPCProtocolHandler& handler, std::string_view scheme);

/**
 * Writes "<executable>-handler.desktop" into the XDG applications directory and makes it the
 * default handler of the scheme (update-desktop-database, xdg-mime). Rewritten at every start.
 */
tl::expected<void, std::string> register_url_scheme_linux(std::string_view scheme);

/** The desktop entry's content: seven lines, no final line feed. */
std::string desktop_entry(std::string_view command, std::string_view mime_type);

}  // namespace varnhold::protocol
