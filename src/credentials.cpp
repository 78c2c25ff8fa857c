/*
 * Serializes and parses the credential-process record, validates profile names, and reads, writes
 * and deletes the per-profile credentials file in the cache directory. Reading checks that the
 * path is a regular file, then reads it, requires UTF-8, parses it with the field table in
 * from_json, and wipes the raw text before returning. to_json builds its output directly in a
 * SecretString. Stale temporary files from interrupted atomic writes are recognised by exact name
 * patterns and age before removal, for credentials files in the cache directory and the settings
 * file in the config directory.
 */
#include "credentials.h"

#include <algorithm>
#include <array>
#include <functional>

#include "utils/fs.h"
#include "utils/secret.h"
#include "utils/text.h"

namespace varnhold::credentials {

namespace json = utils::json;

utils::SecretString CredentialProcessOutput::to_json() const {
    utils::SecretString out;
    out.append("{\"Version\":");
    // `version` is promoted to an integer by to_string, so it prints as digits ("1"), not as a
    // character.
    out.append(std::to_string(version));
    out.append(",\"AccessKeyId\":");
    json::append_quoted(out, access_key_id);
    out.append(",\"SecretAccessKey\":");
    // Secrets are exposed only to be appended into the SecretString buffer, which is wiped on
    // release.
    json::append_quoted(out, secret_access_key.expose());
    out.append(",\"SessionToken\":");
    json::append_quoted(out, session_token.expose());
    out.append(",\"Expiration\":");
    json::append_quoted(out, utils::format_rfc3339(expiration));
    out.append(",\"AccessToken\":");
    json::append_quoted(out, access_token.expose());
    out.append(",\"IdToken\":");
    json::append_quoted(out, id_token.expose());
    out.push_back('}');
    return out;
}

tl::expected<CredentialProcessOutput, json::ReadError> CredentialProcessOutput::from_json(std::string_view text) {
    CredentialProcessOutput out;
    // Each entry pairs a JSON key with a callback that reads its value into `out`. The callbacks
    // capture `out` by reference, so the table must not outlive this call.
    const std::array<json::Reader::Field, 7> fields{{
        {"Version", false, false, json::into(out.version)},
        {"AccessKeyId", false, false, json::into(out.access_key_id)},
        {"SecretAccessKey", false, false, json::into(out.secret_access_key)},
        {"SessionToken", false, false, json::into(out.session_token)},
        {"Expiration", false, false,
         [&](json::Reader& r) -> json::Read<void> {
             auto v = r.read_string("a formatted date and time string or a unix timestamp");
             if (!v) return tl::unexpected(v.error());
             // The reader only accepts a string here; a text that is not RFC 3339 becomes a custom
             // error at the reader's current place.
             auto t = utils::parse_rfc3339(*v);
             if (!t) return tl::unexpected(r.custom(std::string(utils::text(t.error()))));
             out.expiration = *t;
             return {};
         }},
        {"AccessToken", false, false, json::into(out.access_token)},
        {"IdToken", false, false, json::into(out.id_token)},
    }};
    json::Reader reader(text);
    if (auto r = reader.read_struct("CredentialProcessOutput", fields); !r) return tl::unexpected(r.error());
    // The record counts only once finish() also succeeds after the object.
    if (auto r = reader.finish(); !r) return tl::unexpected(r.error());
    return out;
}

bool is_valid_profile_name(std::string_view name) {
    // Example: "dev-01" passes; "", a 101-character name, "a.b" and any non-ASCII byte fail.
    if (name.empty() || name.size() > 100) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::filesystem::path credentials_file_path(const std::filesystem::path& cache_dir, std::string_view profile_name) {
    std::string name = "credentials_";
    name.append(profile_name);
    name.append(".json");
    // The name is not checked here: "dev" gives cache_dir/credentials_dev.json, and callers
    // validate first where it matters.
    return cache_dir / name;
}

tl::expected<void, std::string> write_credentials_file(const std::filesystem::path& path, std::string_view bytes) {
    if (auto written = utils::write_secret_file_atomic(path, bytes); !written)
        return tl::unexpected(written.error().message);
    return {};
}

tl::expected<CredentialProcessOutput, ReadFailure> read_credentials_file(const std::filesystem::path& cache_dir,
                                                                         std::string_view profile_name) {
    const auto path = credentials_file_path(cache_dir, profile_name);
    // Only a regular file is read: opening a FIFO of that name would wait for a writer for ever.
    // read_file reports a directory, a missing file and every read error as a value.
    std::error_code ec;
    // A stat error leaves is_regular_file false, so it also ends as Unreadable.
    if (!std::filesystem::is_regular_file(path, ec)) return tl::unexpected(ReadFailure::Unreadable);
    auto text = utils::read_file(path);
    if (!text) return tl::unexpected(ReadFailure::Unreadable);
    // The file is read as UTF-8 text: other bytes are a read failure, not a parse failure.
    tl::expected<CredentialProcessOutput, ReadFailure> out = tl::unexpected(ReadFailure::Unreadable);
    // `out` starts as Unreadable, so text that is not UTF-8 ends there without being parsed.
    if (utils::is_valid_utf8(*text)) {
        auto record = CredentialProcessOutput::from_json(*text);
        if (record)
            out = std::move(*record);
        else
            out = tl::unexpected(ReadFailure::Malformed);
    }
    // The raw text is wiped on every path after the read; the parsed secrets live on only in their
    // SecretString members.
    utils::secure_wipe(text->data(), text->size());
    return out;
}

void delete_credentials_file(const std::filesystem::path& cache_dir, std::string_view profile_name) {
    if (!is_valid_profile_name(profile_name)) return;
    std::error_code ec;
    // The error code absorbs a missing file and any failure to remove it.
    std::filesystem::remove(credentials_file_path(cache_dir, profile_name), ec);
}

namespace {

// Whether `name` is "." + target + ".tmp-" and the six characters that mkstemp chose.
bool is_temp_name_of(std::string_view name, std::string_view target) {
    constexpr std::string_view MARK = ".tmp-";
    // The exact length pins the random part to six characters. For "settings.json" the name must
    // be 1 + 13 + 5 + 6 = 25 characters long.
    if (name.size() != 1 + target.size() + MARK.size() + 6 || !name.starts_with('.')) return false;
    name.remove_prefix(1);
    if (!name.starts_with(target)) return false;
    name.remove_prefix(target.size());
    if (!name.starts_with(MARK)) return false;
    name.remove_prefix(MARK.size());
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// The credentials file name that a temporary file's name was made for.
bool is_credentials_temp_name(std::string_view name) {
    constexpr std::string_view PREFIX = ".credentials_", SUFFIX = ".json.tmp-";
    if (!name.starts_with(PREFIX)) return false;
    // The last ".json.tmp-" ends the profile part, so ".credentials_dev.json.tmp-a1B2c3" yields
    // "dev"; the guard keeps the length subtraction from going below zero.
    const auto end = name.rfind(SUFFIX);
    if (end == std::string_view::npos || end < PREFIX.size()) return false;
    const std::string_view profile = name.substr(PREFIX.size(), end - PREFIX.size());
    // The profile must be valid, and the whole name is then matched against the exact pattern
    // built from it.
    return is_valid_profile_name(profile) && is_temp_name_of(name, "credentials_" + std::string(profile) + ".json");
}

void remove_stale(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours,
                  std::chrono::seconds older_than) {
    // An empty directory path is skipped rather than resolved against the working directory.
    if (dir.empty()) return;
    const auto now = std::filesystem::file_time_type::clock::now();
    std::error_code ec;
    // Iteration stops at the first directory error; files not yet reached stay in place.
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!ours(name)) continue;
        // Only regular files: a link of that name is not ours to follow or judge.
        std::error_code stat_ec;
        // directory_entry::is_regular_file follows links, so the is_symlink test is what excludes
        // a link that points at a regular file.
        if (!it->is_regular_file(stat_ec) || it->is_symlink(stat_ec)) continue;
        const auto changed = it->last_write_time(stat_ec);
        // Files younger than `older_than`, or whose time cannot be read, are left alone; a failed
        // removal is ignored.
        if (stat_ec || now - changed < older_than) continue;
        std::filesystem::remove(it->path(), stat_ec);
    }
}

}  // namespace

void remove_stale_temp_files(const std::filesystem::path& cache_dir, const std::filesystem::path& config_dir,
                             std::chrono::seconds older_than) {
    // Each directory gets its own pattern: credential temporary files only in the cache directory,
    // settings temporary files only in the config directory.
    remove_stale(cache_dir, is_credentials_temp_name, older_than);
    remove_stale(
        config_dir, [](std::string_view name) { return is_temp_name_of(name, "settings.json"); }, older_than);
}

}  // namespace varnhold::credentials
