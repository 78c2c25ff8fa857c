/*
 * Serves the web assets compressed into the program. AssetTable::respond resolves a request path
 * to an embedded asset, Brotli-decompresses it, takes the content type from the path's extension
 * and, for HTML, writes the content-security policy over every placeholder. The policy is built
 * once per table from the script hashes. embedded() builds the program's own table on first use
 * and keeps it for the life of the process. Failures answer in plain text: 404 when no asset
 * resolves, and 500 when the stored bytes do not decompress to the recorded size.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "logging.h"

namespace varnhold::shell {

namespace {

constexpr std::string_view ASSETS_LOG_TARGET = "varnhold::shell::assets";

// Module scripts are refused unless served with a JavaScript type, so "text/javascript" is exact.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> k_content_types{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"yml", "application/yaml"},
    {"yaml", "application/yaml"},
    {"txt", "text/plain"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
}};

// For example, "/a/b.js" gives "b.js", and a path with no slash is returned whole.
std::string_view last_segment(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of the last path segment, without the point; empty when it has none.
std::string_view extension(std::string_view path) {
    const std::string_view segment = last_segment(path);
    // Only the last segment is searched, so "/v1.2/app" has no extension and "x.tar.gz" gives
    // "gz". "/page." gives an empty extension, which resolve treats the same as having none.
    const std::size_t dot = segment.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : segment.substr(dot + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // Only ASCII A-Z are folded, by adding 32, so "PNG" matches "png" while other bytes must be
    // equal.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

AssetResponse plain(int status, std::string reason) {
    AssetResponse response;
    response.status = status;
    // The body is copied before the reason is moved; in the other order the body would be empty.
    response.body = reason;
    response.reason = std::move(reason);
    response.content_type = "text/plain";
    return response;
}

}  // namespace

// The table is scanned in order. An empty or unlisted extension matches nothing and falls through
// to octet-stream.
std::string_view content_type_for(std::string_view path) {
    const std::string_view ext = extension(path);
    for (const auto& [known, type] : k_content_types)
        if (equals_ignoring_case(ext, known)) return type;
    return "application/octet-stream";
}

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
    // For example, the hashes {"'sha256-abc'"} give "script-src 'self' 'sha256-abc'".
    std::string script_src = "'self'";
    for (std::string_view hash : script_hashes) {
        script_src += ' ';
        script_src += hash;
    }
    return "default-src 'self'; script-src " + script_src + "; style-src 'self'; font-src data:; img-src data: 'self'";
}

tl::expected<std::string, std::string> decompress(const EmbeddedAsset& asset) {
    // The output buffer is exactly the recorded size, and size is passed in as the buffer's room
    // and read back as the bytes written. A stream that decodes successfully to fewer bytes is
    // caught by the size check.
    std::string out(asset.size, '\0');
    std::size_t size = out.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                                               reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return tl::unexpected("invalid Brotli stream for " + std::string(asset.path));
    if (size != asset.size)
        return tl::unexpected("size mismatch for " + std::string(asset.path) + ": " + std::to_string(size) + " bytes");
    return out;
}

AssetTable::AssetTable(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> script_hashes)
    : m_assets(assets), m_csp(shell::content_security_policy(script_hashes)) {}

const AssetTable& AssetTable::embedded() {
    // A function-local static, so it is built once, on the first call, and C++ makes that first
    // construction thread-safe.
    static const AssetTable table(embedded_assets(), inline_script_hashes());
    return table;
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
    // The scan looks for an exact, case-sensitive match of the whole path.
    for (const EmbeddedAsset& asset : m_assets)
        if (asset.path == path) return &asset;
    return nullptr;
}

const EmbeddedAsset* AssetTable::resolve(std::string_view request_path) const {
    if (request_path.empty() || request_path == "/") return find("/index.html");
    if (const EmbeddedAsset* asset = find(request_path)) return asset;
    // Paths with a leading slash and no extension are page routes. For example,
    // "/settings/profile" gives "/index.html", while "/missing.js" and "settings" give null.
    if (request_path.front() == '/' && extension(request_path).empty()) return find("/index.html");
    return nullptr;
}

AssetResponse AssetTable::respond(std::string_view request_path) const {
    const EmbeddedAsset* asset = resolve(request_path);
    // No asset, including an absent "/index.html", gives the plain 404.
    if (asset == nullptr) return plain(404, "Not Found");
    auto content = decompress(*asset);
    if (!content) {
        logging::error(ASSETS_LOG_TARGET, "Cannot serve " + std::string(request_path) + ": " + content.error());
        return plain(500, "Internal Server Error");
    }
    AssetResponse response;
    response.content_type = content_type_for(asset->path);
    response.body = std::move(*content);
    // Only HTML content gets the policy: "/index.html" and any .html or .htm asset.
    if (response.content_type == "text/html") {
        // The search resumes after the inserted policy, so a policy that contained the placeholder
        // text would not be replaced again.
        for (std::size_t pos = 0; (pos = response.body.find(CSP_PLACEHOLDER, pos)) != std::string::npos;
             pos += m_csp.size())
            response.body.replace(pos, CSP_PLACEHOLDER.size(), m_csp);
    }
    // status and reason keep their defaults, 200 and "OK".
    return response;
}

}  // namespace varnhold::shell
