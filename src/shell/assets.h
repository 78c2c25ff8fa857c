#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

// The web assets compressed into the program at build time and the rules by which the local-page
// scheme answers requests for them.
namespace varnhold::shell {

/** One embedded file: its request path ("/index.html"), its Brotli-compressed bytes and its size. */
struct EmbeddedAsset {
    std::string_view path;
    std::span<const unsigned char> compressed;
    std::size_t size = 0;
};

/** The table generated from web/ at build time, sorted by path. */
std::span<const EmbeddedAsset> embedded_assets();
/** The hash sources ("'sha256-...'") of the inline scripts of "/index.html", computed at build time. */
std::span<const std::string_view> inline_script_hashes();

/** The text in "/index.html" that is replaced by the content-security policy when served. */
inline constexpr std::string_view CSP_PLACEHOLDER = "__VARNHOLD_CSP__";

/** The content type for a request path, from its extension; "application/octet-stream" when unknown. */
std::string_view content_type_for(std::string_view path);

/** The policy of the local pages, with the given hash sources added to `script-src`. */
std::string content_security_policy(std::span<const std::string_view> script_hashes);

/** Decompresses an asset; fails with a reason when the stored bytes are not a valid stream of its size. */
tl::expected<std::string, std::string> decompress(const EmbeddedAsset& asset);

/** What the local-page scheme sends back for one request. */
struct AssetResponse {
    int status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::string body;
};

class AssetTable final {
public:
    AssetTable(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> script_hashes);

    /** The table of the assets built into this program. */
    static const AssetTable& embedded();

    /** The asset stored under exactly `path`, or null. */
    const EmbeddedAsset* find(std::string_view path) const;

    /**
     * The asset that answers a request path: the asset of that path; "/index.html" for "/" and for
     * any path whose last segment has no extension (the page's client-side routes); else null.
     */
    const EmbeddedAsset* resolve(std::string_view request_path) const;

    /** The full response for a request path: the content with its type, or 404 / 500 in plain text. */
    AssetResponse respond(std::string_view request_path) const;

    /** The content-security policy sent with every response and put into the page skeleton. */
    const std::string& content_security_policy() const { return m_csp; }

private:
    std::span<const EmbeddedAsset> m_assets;
    std::string m_csp;
};

}  // namespace varnhold::shell
