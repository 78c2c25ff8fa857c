// Build-time generator: compresses every file of the web directory with Brotli and writes a C++
// source file holding the asset table (request path -> compressed bytes) and the content-security
// hash sources of the inline scripts of "/index.html".
//
//   embed_assets <web-dir> <output.cpp>
//
// The output is only replaced when its content changes, so an unchanged web directory does not
// rebuild the program.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Asset {
    std::string path;  // request path, "/" + the file's path under the web directory
    std::string content;
    std::string compressed;
};

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool compress(const std::string& input, std::string& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) size = input.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const uint8_t*>(input.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

std::string sha256_base64(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &digest_size, EVP_sha256(), nullptr)) return {};
    std::string encoded(4 * ((digest_size + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(digest_size));
    encoded.resize(static_cast<std::size_t>(n));
    return encoded;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The bodies of the <script> elements without a src attribute. A page skeleton is small and
// machine-written, so a scan for the tags is enough; an unterminated element is reported.
bool inline_scripts(const std::string& html, std::vector<std::string>& out) {
    const std::string text = lower(html);
    std::size_t pos = 0;
    while ((pos = text.find("<script", pos)) != std::string::npos) {
        const std::size_t tag_end = text.find('>', pos);
        if (tag_end == std::string::npos) return false;
        const std::string tag = text.substr(pos, tag_end - pos);
        const std::size_t close = text.find("</script", tag_end);
        if (close == std::string::npos) return false;
        const bool external = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                              tag.find("\nsrc=") != std::string::npos;
        if (!external) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return true;
}

std::string escape_literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

void write_bytes(std::ostringstream& out, const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out << "0x" << hex[b >> 4] << hex[b & 15] << ',';
        if (i % 20 == 19) out << '\n';
    }
}

int fail(const std::string& message) {
    std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: embed_assets <web-dir> <output.cpp>");
    const fs::path web_dir = argv[1];
    const fs::path output = argv[2];

    std::error_code ec;
    if (!fs::is_directory(web_dir, ec)) return fail("not a directory: " + web_dir.string());

    std::vector<Asset> assets;
    for (auto it = fs::recursive_directory_iterator(web_dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        Asset asset;
        asset.path = "/" + fs::relative(it->path(), web_dir).generic_string();
        if (!read_file(it->path(), asset.content)) return fail("cannot read " + it->path().string());
        if (!compress(asset.content, asset.compressed)) return fail("cannot compress " + it->path().string());
        assets.push_back(std::move(asset));
    }
    if (ec) return fail("cannot list " + web_dir.string() + ": " + ec.message());
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });

    std::vector<std::string> hashes;
    for (const Asset& asset : assets) {
        if (asset.path != "/index.html") continue;
        std::vector<std::string> scripts;
        if (!inline_scripts(asset.content, scripts)) return fail("unterminated script element in /index.html");
        for (const std::string& script : scripts) {
            const std::string hash = sha256_base64(script);
            if (hash.empty()) return fail("SHA-256 failed");
            hashes.push_back("'sha256-" + hash + "'");
        }
    }

    std::ostringstream out;
    out << "// Generated by tools/embed_assets from web/. Do not edit.\n"
           "#include \"shell/assets.h\"\n\n"
           "namespace varnhold::shell {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out << "// " << assets[i].path << ": " << assets[i].content.size() << " bytes\n";
        out << "const unsigned char k_asset_" << i << "[] = {\n";
        write_bytes(out, assets[i].compressed);
        out << "};\n\n";
    }
    out << "const EmbeddedAsset k_assets[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out << "    {\"" << escape_literal(assets[i].path) << "\", {k_asset_" << i << ", sizeof k_asset_" << i << "}, "
            << assets[i].content.size() << "},\n";
    }
    if (assets.empty()) out << "    {\"\", {}, 0},\n";
    out << "};\n\nconst std::string_view k_script_hashes[] = {\n";
    for (const std::string& hash : hashes) out << "    \"" << hash << "\",\n";
    if (hashes.empty()) out << "    \"\",\n";
    out << "};\n\n}  // namespace\n\n"
           "std::span<const EmbeddedAsset> embedded_assets() { return {k_assets, "
        << assets.size()
        << "}; }\n\n"
           "std::span<const std::string_view> inline_script_hashes() { return {k_script_hashes, "
        << hashes.size() << "}; }\n\n}  // namespace varnhold::shell\n";

    const std::string text = out.str();
    std::string existing;
    if (read_file(output, existing) && existing == text) return 0;
    const fs::path temp = output.string() + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush()) return fail("cannot write " + temp.string());
    }
    fs::rename(temp, output, ec);
    if (ec) return fail("cannot rename " + temp.string() + ": " + ec.message());
    return 0;
}
