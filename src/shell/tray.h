#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::shell {

class Host;

/** One entry of the tray's menu: an item with an id, or a separator. */
struct TrayItem {
    std::string id;
    std::string title;
    bool separator = false;
};

enum class TrayClick { Left, Right, Double };

/** A choice in the tray's menu (its item id) or a click on the icon. */
struct TrayEvent {
    std::optional<std::string> item_id;
    std::optional<TrayClick> click;
};

using TrayHandler = std::function<void(const TrayEvent&)>;

/** The tray icon with its menu. Calls may come from any thread; they run on the main loop. */
class Tray {
public:
    virtual ~Tray() = default;
    /** Stored with the tray; the Linux indicator does not show tooltips. */
    virtual void set_tooltip(const std::string& text) = 0;
    virtual std::string tooltip() const = 0;
    /** Shows a PNG image as the icon. */
    virtual void set_icon(std::string_view png) = 0;
};

/** The indicator libraries tried, in this order. */
inline constexpr std::array<std::string_view, 4> INDICATOR_LIBRARIES = {
    "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so", "libappindicator3.so"};

/** Opens a shared library by name (dlopen, or a stand-in in tests); null when it cannot. */
using LibraryOpener = std::function<void*(const char* name)>;

/** The handle of the first indicator library that opens, with its name; none when none does. */
std::optional<std::pair<void*, std::string>> open_indicator_library(const LibraryOpener& open);

/**
 * Builds the tray with the indicator library: its menu, tooltip and icon. Answers null, after one log
 * line, when no indicator library can be loaded: the program then runs without a tray.
 */
std::unique_ptr<Tray> make_indicator_tray(Host& host, const std::vector<TrayItem>& items, const std::string& tooltip,
                                          std::string_view icon_png, TrayHandler handler);

}  // namespace varnhold::shell
