/*
 * Tests the web assets built into the program: the set of embedded paths, that each decompresses
 * to the matching file of the source tree's web directory, content types chosen by extension, and
 * the content security policy with and without hash sources. They also cover how AssetTable
 * resolves requests and answers them: the skeleton with the policy put in, other files unchanged,
 * 404 for unknown files and 500 for damaged data. The last test runs the generator tool as a
 * separate process over a temporary directory and reads the source it writes.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace varnhold::shell {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, so the
// comparisons fail instead of throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The source root comes from VARNHOLD_SOURCE_DIR; without it, paths are relative to the current
// directory.
fs::path web_dir() {
    const char* root = std::getenv("VARNHOLD_SOURCE_DIR");
    return fs::path(root != nullptr ? root : ".") / "web";
}

// The policy expected when there are no inline script hashes; several tests compare against it.
constexpr std::string_view k_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src data:; img-src data: 'self'";

TEST(EmbeddedAssets, HoldTheFivePathsOfTheWebUserInterface) {
    std::set<std::string> paths;
    for (const EmbeddedAsset& asset : embedded_assets()) paths.insert(std::string(asset.path));
    const std::set<std::string> expected = {"/assets/index-4fufHiUS.css", "/assets/index-CtEKDrxJ.js", "/en.json",
                                            "/en.yml", "/index.html"};
    EXPECT_EQ(paths, expected);
}

TEST(EmbeddedAssets, DecompressToTheFilesOfTheWebDirectory) {
    for (const EmbeddedAsset& asset : embedded_assets()) {
        SCOPED_TRACE(asset.path);
        // A compressed size under the raw size plus 16 leaves room for a little overhead on data
        // that does not shrink.
        EXPECT_LT(asset.compressed.size(), asset.size + 16);  // stored compressed, not raw
        auto content = decompress(asset);
        ASSERT_TRUE(content) << content.error();
        // relative_path drops the leading "/", so "/en.json" joins to web/en.json rather than
        // replacing the directory.
        EXPECT_EQ(*content, read_file(web_dir() / fs::path(asset.path).relative_path()));
    }
}

TEST(EmbeddedAssets, IndexCarriesNoInlineScriptSoThePolicyNeedsNoHash) {
    // With no inline script hashes, the table's policy must be exactly the base policy.
    EXPECT_TRUE(inline_script_hashes().empty());
    EXPECT_EQ(AssetTable::embedded().content_security_policy(), k_policy);
}

TEST(ContentType, FollowsTheExtensionOfTheLastSegment) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"/index.html", "text/html"},
        {"/assets/index-CtEKDrxJ.js", "text/javascript"},  // module scripts need a JavaScript type
        {"/assets/index-4fufHiUS.css", "text/css"},
        {"/en.json", "application/json"},
        {"/en.yml", "application/yaml"},
        {"/icon.svg", "image/svg+xml"},
        {"/icons/32x32.png", "image/png"},
        {"/fonts/a.woff2", "font/woff2"},
        {"/UPPER.JS", "text/javascript"},
        {"/archive.tar.gz", "application/octet-stream"},
        {"/no-extension", "application/octet-stream"},
        {"/dir.v2/file", "application/octet-stream"},  // the point is in a directory name
    };
    // Only the last segment's extension counts, compared without regard to case; a double
    // extension such as ".tar.gz" and a point in a directory name both give the generic
    // octet-stream type.
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(ContentSecurityPolicy, AddsHashSourcesToScriptSrcOnly) {
    // An empty hash list leaves script-src as 'self' alone.
    EXPECT_EQ(content_security_policy({}), k_policy);
    const std::vector<std::string_view> hashes = {"'sha256-AAAA'", "'sha256-BBBB'"};
    EXPECT_EQ(content_security_policy(hashes),
              "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self'; font-src data:; "
              "img-src data: 'self'");
}

class AssetTableTest : public ::testing::Test {
protected:
    // The one embedded table, shared by every test of this fixture.
    const AssetTable& table = AssetTable::embedded();
};

TEST_F(AssetTableTest, ResolvesAssetsAndFallsBackToIndexForRoutes) {
    const std::vector<std::pair<std::string_view, std::string_view>> found = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/en.json", "/en.json"},
        {"/en.yml", "/en.yml"},
        {"/assets/index-CtEKDrxJ.js", "/assets/index-CtEKDrxJ.js"},
        // The page's routes: the client-side router renders them from the skeleton.
        {"/create-profile", "/index.html"},
        {"/offline", "/index.html"},
        {"/about", "/index.html"},
        {"/change-log", "/index.html"},
        {"/attributions", "/index.html"},
        {"/some/deep/route/", "/index.html"},
    };
    for (const auto& [request, path] : found) {
        // Both the empty request and "/" resolve to the skeleton, as do routes without a file; a
        // miss is null, never a substitute.
        const EmbeddedAsset* asset = table.resolve(request);
        ASSERT_NE(asset, nullptr) << request;
        EXPECT_EQ(asset->path, path) << request;
    }
    // A missing file is not a route: answering it with the page would hide broken references.
    for (std::string_view missing : {"/missing.js", "/assets/index-old.css", "/icon.svg", "/en.JSON", "relative"})
        EXPECT_EQ(table.resolve(missing), nullptr) << missing;
}

TEST_F(AssetTableTest, ServesTheSkeletonWithThePolicyInPlaceOfThePlaceholder) {
    const AssetResponse response = table.respond("/");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "text/html");
    // The placeholder must be gone and the policy must appear as a meta content attribute in its
    // place.
    EXPECT_EQ(response.body.find(CSP_PLACEHOLDER), std::string::npos);
    EXPECT_NE(response.body.find("content=\"" + std::string(k_policy) + "\""), std::string::npos);
    EXPECT_NE(response.body.find("/assets/index-CtEKDrxJ.js"), std::string::npos);

    // A client-side route is answered with the same bytes as the root.
    EXPECT_EQ(table.respond("/create-profile").body, response.body);
}

TEST_F(AssetTableTest, ServesOtherAssetsUnchanged) {
    const AssetResponse response = table.respond("/en.yml");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/yaml");
    EXPECT_EQ(response.body, read_file(web_dir() / "en.yml"));
}

TEST_F(AssetTableTest, AnswersUnknownFilesWithNotFound) {
    const AssetResponse response = table.respond("/nothing-here.png");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(response.body, "Not Found");
}

TEST(AssetTableCorrupt, DamagedOrMisSizedDataIsAnErrorNotACrash) {
    const EmbeddedAsset* good = AssetTable::embedded().find("/en.json");
    ASSERT_NE(good, nullptr);
    std::vector<unsigned char> damaged(good->compressed.begin(), good->compressed.end());
    // Flipping every bit of the middle byte and cutting the last byte damages the stream in two
    // ways at once.
    damaged[damaged.size() / 2] ^= 0xff;
    damaged.resize(damaged.size() - 1);
    // One corrupt stream and two intact streams whose declared size is off by one in each
    // direction: decompress must match the size exactly, so all three fail.
    const EmbeddedAsset assets[] = {
        {"/broken.json", {damaged.data(), damaged.size()}, good->size},
        {"/short.json", good->compressed, good->size - 1},
        {"/long.json", good->compressed, good->size + 1},
    };
    for (const EmbeddedAsset& asset : assets) EXPECT_FALSE(decompress(asset)) << asset.path;

    // A table of these assets with no hashes; a failed decompress becomes a 500 answer in plain
    // text rather than an exception.
    const AssetTable table(assets, {});
    const AssetResponse response = table.respond("/broken.json");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.content_type, "text/plain");
}

// The generator: every file is embedded under "/" + its relative path, hidden files are skipped,
// and inline scripts of the skeleton get their SHA-256 hash sources.
TEST(EmbedAssetsTool, GeneratesTheTableAndInlineScriptHashes) {
    // The process id keeps concurrent runs apart, and the removal clears what an earlier run left
    // behind.
    const fs::path dir = fs::temp_directory_path() / ("embed-assets-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "web" / "assets");
    fs::create_directories(dir / "web" / ".hidden");
    // The upper-case SCRIPT element has a src and no body, so only the second, inline script
    // should be hashed: one hash in all.
    std::ofstream(dir / "web" / "index.html") << "<html><head><SCRIPT type=\"module\" src=\"/assets/a.js\"></SCRIPT>"
                                                 "<script>console.log(\"hi\");</script></head><body></body></html>";
    std::ofstream(dir / "web" / "assets" / "a.js") << "export {};";
    std::ofstream(dir / "web" / ".hidden" / "secret") << "x";
    std::ofstream(dir / "web" / ".env") << "x";
    const fs::path out = dir / "out.cpp";
    // The tool's path comes from EMBED_ASSETS_TOOL; it takes the input directory and the output
    // file as arguments.
    const std::string command = std::string(EMBED_ASSETS_TOOL) + " " + (dir / "web").string() + " " + out.string();
    // std::system answers 0 when the tool exits with success.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string generated = read_file(out);
    EXPECT_NE(generated.find("{\"/index.html\", "), std::string::npos);
    EXPECT_NE(generated.find("{\"/assets/a.js\", "), std::string::npos);
    // Neither the file inside the hidden directory nor the hidden file at the top may appear in
    // the output.
    EXPECT_EQ(generated.find("secret"), std::string::npos);
    EXPECT_EQ(generated.find(".env"), std::string::npos);
    // The hash source of the one inline script, quoted as a C++ string in the generated table.
    EXPECT_NE(generated.find("\"'sha256-YyeTXEEDvdUn4SEEQwWcQj1xGgfkyT8LNTFXYzrV0nc='\""), std::string::npos);
    // The generated accessor returns a span over the hash table with a count of 1.
    EXPECT_NE(generated.find("inline_script_hashes() { return {k_script_hashes, 1}; }"), std::string::npos);

    // An unterminated script element is refused rather than hashed wrongly.
    std::ofstream(dir / "web" / "index.html") << "<html><script>let a = 1;";
    // Overwriting the skeleton with an unclosed script element must make the tool exit with a
    // failure.
    EXPECT_NE(std::system(command.c_str()), 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace varnhold::shell
