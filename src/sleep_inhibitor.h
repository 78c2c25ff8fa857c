#pragma once

#include <string>

#include <tl/expected.hpp>

// Keeps the desktop's screen saver from starting while a transfer runs, through the session bus's
// org.freedesktop.ScreenSaver interface (reached by running `gdbus`). Nested requests are counted:
// only the first inhibits and only the last releases.
namespace varnhold::sleep_inhibitor {

/** One more request to keep the screen saver off; the first one asks the screen saver. */
tl::expected<void, std::string> inhibit();

/** One request fewer; the last one releases the inhibition with its cookie. */
tl::expected<void, std::string> uninhibit();

/** For tests: forgets every outstanding request and the cookie, without calling the bus. */
void reset_for_testing();

}  // namespace varnhold::sleep_inhibitor
