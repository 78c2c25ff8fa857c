#pragma once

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

/** "credentials_" + profile + ".json" in the cache directory; the name is used unchanged. */
std::filesystem::path credentials_file_path(const std::filesystem::path& cache_dir, std::string_view profile_name);

/** Deletes the profile's credentials file in the application cache directory; a missing file or a
 *  missing cache directory is not an error. */
void delete_credentials_file(std::string_view profile_name);

}  // namespace varnhold::credentials
