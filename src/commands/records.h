/*
 * Declares the records exchanged with the pages. Each argument record has a static read that fills
 * it from a Reader, and each result record has a to_json overload that writes its keys in the
 * order they are assigned. Secret keys and tokens are held as SecretString in both directions.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qel_config.h"
#include "utils/json_reader.h"
#include "utils/secret.h"

// The records that cross the bridge: the arguments the pages send and the results they receive.
namespace varnhold::commands {

// --- argument records (read from the page) ---

using utils::json::Read;
using utils::json::Reader;

struct ResetUI {
    bool creds_expired = false;
    static Read<ResetUI> read(Reader& r);
};
struct LaunchPortalInput {
    std::string url;
    std::string profile_name;
    // Unlike the other members, this one can also hold no value at all.
    std::optional<bool> use_as_default_tessary_profile;
    bool profile_is_local = false;
    static Read<LaunchPortalInput> read(Reader& r);
};
struct ValidatePortal {
    std::string url;
    static Read<ValidatePortal> read(Reader& r);
};
struct IsURLTrusted {
    std::string url;
    static Read<IsURLTrusted> read(Reader& r);
};
struct ProfileSettings {
    std::string profile_name;
    bool is_auto_login = false;
    bool is_default_tessary_profile = false;
    static Read<ProfileSettings> read(Reader& r);
};
struct ApplicationSettings {
    bool enable_telemetry = false;
    bool enable_updates = false;
    bool enable_jobdownload_overwrite_files = false;
    static Read<ApplicationSettings> read(Reader& r);
};
// Expiration arrives as text here, while QELCredentials carries it as whole milliseconds.
struct SetCredentialsInput {
    std::string subdomain;
    std::string monitor_url;
    std::string access_key;
    utils::SecretString secret_key;
    utils::SecretString session_token;
    utils::SecretString access_token;
    utils::SecretString id_token;
    std::string region;
    std::string expiration;
    std::string user_id;
    std::string portal_url;
    std::string extra_var;
    static Read<SetCredentialsInput> read(Reader& r);
};
struct GetPortalDesktopConfig {
    static Read<GetPortalDesktopConfig> read(Reader& r);
};
struct LogoutAndClearDataInput {
    static Read<LogoutAndClearDataInput> read(Reader& r);
};
struct GetLocalCredentialsInput {
    static Read<GetLocalCredentialsInput> read(Reader& r);
};

// --- result records (written for the page), keys in declared order ---

struct NetworkStatus {
    std::string status;
    std::string url;
};
// The credentials record that GetLocalCredentialsOutput wraps for the page;
// LocalProfileChain::credentials fills it from the SDK's answer.
struct QELCredentials {
    std::string access_key_id;
    utils::SecretString secret_access_key;
    std::optional<utils::SecretString> session_token;
    /** Whole milliseconds since the Unix epoch; none for credentials that do not expire. */
    std::optional<std::int64_t> expiration;
};
struct GetLocalCredentialsOutput {
    QELCredentials credentials;
};
// Profiles in the order list_qel_profiles returned them.
struct GetQELProfilesOutput {
    std::vector<qel_config::QELProfile> profiles;
};
struct QelConfigErrorOutput {
    std::string kind;  // "io" or "malformed"
    std::string path;
};

// Each overload returns a JSON object; optional members are written as null rather than left out.
nlohmann::ordered_json to_json(const NetworkStatus& value);
nlohmann::ordered_json to_json(const QELCredentials& value);
nlohmann::ordered_json to_json(const GetLocalCredentialsOutput& value);
nlohmann::ordered_json to_json(const qel_config::QELProfile& value);
nlohmann::ordered_json to_json(const GetQELProfilesOutput& value);
nlohmann::ordered_json to_json(const QelConfigErrorOutput& value);

}  // namespace varnhold::commands
