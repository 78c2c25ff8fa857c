#pragma once

#include <string_view>

#include "varnhold_version.h"

// The application's built-in configuration: constant for the life of the process and identical in
// every run of the same build.
namespace varnhold::app_config {

inline constexpr std::string_view PRODUCT_NAME = "Varnhold";
/** The project's version, set in the build files. */
inline constexpr std::string_view VERSION = VARNHOLD_VERSION;
inline constexpr std::string_view AUTHOR = "Quellora Web Services";
inline constexpr std::string_view DESCRIPTION = "Varnhold desktop";
/** Names the application's directories under the XDG configuration and cache directories. */
inline constexpr std::string_view APP_IDENTIFIER = "com.quellora.varnhold";

/** Command-line texts. */
inline constexpr std::string_view CLI_ABOUT = "Interact with Varnhold from your desktop";
inline constexpr std::string_view CLI_LONG_ABOUT = "Application for interacting with Varnhold from your desktop";

inline constexpr std::string_view MIN_WEBVIEW_VERSION = "2.16.0";
inline constexpr std::string_view OS_TYPE = "linux";
inline constexpr std::string_view URL_SCHEME = "varnhold-desktop";
inline constexpr std::string_view CREDENTIALS_EVENT = "set-credentials-event";
inline constexpr std::string_view CA_BUNDLE_PATH = "/etc/ssl/certs/ca-certificates.crt";

/** The scheme of the application's own pages; their root is LOCAL_PAGE_SCHEME "://localhost/". */
inline constexpr std::string_view LOCAL_PAGE_SCHEME = "varnhold";
inline constexpr std::string_view DESKTOP_BASE_URL = "varnhold://localhost/";
/** The host of the application's own pages when the web view serves them from an HTTP origin. */
inline constexpr std::string_view LOCAL_PAGE_HOST = "varnhold.localhost";

/** The content-delivery network's domain below which portals are distributed ("<id>.varnholdcdn.net"). */
inline constexpr std::string_view PORTAL_CDN_DOMAIN = "varnholdcdn.net";
/** The Authmere sign-in service's domain; every host below it may show the sign-in pages. */
inline constexpr std::string_view SIGN_IN_SERVICE_DOMAIN = "authmere.net";

/** "Varnhold version " and the version. */
inline constexpr std::string_view VERSION_TEXT = "Varnhold version " VARNHOLD_VERSION;

}  // namespace varnhold::app_config
