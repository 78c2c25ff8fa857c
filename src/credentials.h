#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "utils/date_time.h"
#include "utils/json_reader.h"
#include "utils/secret.h"

namespace varnhold::credentials {

/**
 * The credential record in the credential-process format that QEL tools expect from an external
 * credential command; the content of a profile's credentials file and the output of
 * `get-credentials`. All seven members are always written, in this order.
 */
struct CredentialProcessOutput {
    std::uint8_t version = 1;
    std::string access_key_id;
    utils::SecretString secret_access_key;
    utils::SecretString session_token;
    utils::UtcDateTime expiration;
    utils::SecretString access_token;
    utils::SecretString id_token;

    /** One compact JSON object; the buffer is wiped when released since it holds the secrets. */
    utils::SecretString to_json() const;
    /** Reads the record from JSON text; the error is the reader's reason with its place. */
    static tl::expected<CredentialProcessOutput, utils::json::ReadError> from_json(std::string_view text);
};

/** Profile names: 1 to 100 ASCII letters, digits, "_" and "-". Anything else never reaches a file
 *  name, a config section or a command line. */
bool is_valid_profile_name(std::string_view name);
inline constexpr std::string_view INVALID_PROFILE_NAME_TEXT =
    "Profile names may only contain letters, digits, \"_\" and \"-\" (1 to 100 characters)";

// --- the credentials file: one per profile, in the application's cache directory ---

/** "credentials_" + profile + ".json" in the cache directory; the name is used unchanged. */
std::filesystem::path credentials_file_path(const std::filesystem::path& cache_dir, std::string_view profile_name);

/** Replaces a credentials file whole: a new 0600 file in the same directory renamed over it. */
tl::expected<void, std::string> write_credentials_file(const std::filesystem::path& path, std::string_view bytes);

/** Why a profile's credentials could not be read. */
enum class ReadFailure {
    /** Missing, not a regular file, unreadable, or not UTF-8 text. */
    Unreadable,
    /** Text that is not the credential record. */
    Malformed,
};

/** Reads a profile's credentials file; never throws, whatever the path names. */
tl::expected<CredentialProcessOutput, ReadFailure> read_credentials_file(const std::filesystem::path& cache_dir,
                                                                         std::string_view profile_name);

/**
 * Deletes a profile's credentials file in `cache_dir`; a missing file is not an error. A name
 * that is not a valid profile name never formed a credentials file and is not let near a path.
 */
void delete_credentials_file(const std::filesystem::path& cache_dir, std::string_view profile_name);

/**
 * Removes what interrupted writes of this program left behind: the temporary files
 * ".credentials_<profile>.json.tmp-XXXXXX" in `cache_dir` and ".settings.json.tmp-XXXXXX" in
 * `config_dir` that were last changed at least `older_than` ago (at start-up a younger one may
 * belong to a write in progress in another instance). Nothing else is touched.
 */
inline constexpr std::chrono::seconds STALE_TEMP_AGE{60};
void remove_stale_temp_files(const std::filesystem::path& cache_dir, const std::filesystem::path& config_dir,
                             std::chrono::seconds older_than = STALE_TEMP_AGE);

}  // namespace varnhold::credentials
