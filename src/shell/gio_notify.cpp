/*
 * Shows a desktop notification through a synchronous call to the freedesktop Notifications
 * service's Notify method on the session D-Bus, and turns a missing bus or a failed call into an
 * error text.
 */
#include "shell/toolkit.h"

#include <gio/gio.h>

namespace varnhold::shell {

tl::expected<void, std::string> toolkit::send_notification(std::string_view app_name, std::string_view title,
                                                           std::string_view body) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::string message = error != nullptr ? error->message : "no session bus";
        g_clear_error(&error);
        return tl::unexpected(std::move(message));
    }
    // The texts travel as D-Bus string values, built by the library: nothing is parsed from them.
    const std::string app(app_name), summary(title), text(body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The fields are: application name, replaces-id 0 for a new notification, an empty icon name,
    // summary, body, no actions, no hints, and timeout -1, which leaves the duration to the
    // server.
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", summary.c_str(), text.c_str(), &actions, &hints, -1);
    // Blocks for up to 5000 ms; the reply must have type (u), the server's id for the
    // notification, which is not kept.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // The bus reference is released before the reply is checked, so the success and failure paths
    // both drop it.
    g_object_unref(bus);
    if (reply == nullptr) {
        std::string message = error != nullptr ? error->message : "the notification was not shown";
        g_clear_error(&error);
        return tl::unexpected(std::move(message));
    }
    g_variant_unref(reply);
    return {};
}

}  // namespace varnhold::shell
