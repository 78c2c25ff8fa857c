#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace varnhold::shell {

/** Shows a desktop notification through org.freedesktop.Notifications on the session bus; blocks
 *  until the notification server answers (at most a few seconds). */
tl::expected<void, std::string> send_desktop_notification(std::string_view app_name, std::string_view title,
                                                          std::string_view body);

}  // namespace varnhold::shell
