/*
 * Reads the page's argument records and writes the result records. Each read makes an empty record
 * and lists one Reader::Field per JSON key, each with a reader that fills the matching member.
 * Reader::read_struct then walks those fields under the record's name, and the record is returned
 * only if that walk succeeded. The to_json overloads build ordered objects whose keys keep
 * insertion order, and nest the profile and credentials writers inside their outputs.
 */
#include "commands/records.h"

#include <array>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnhold::commands {

namespace {

using ordered_json = nlohmann::ordered_json;

// required and defaulted differ only in the Field's two flags, both false here and both true
// below; what those flags mean is left to read_struct.
Reader::Field required(std::string_view key, std::function<Read<void>(Reader&)> read) {
    return {key, false, false, std::move(read)};
}
Reader::Field defaulted(std::string_view key, std::function<Read<void>(Reader&)> read) {
    return {key, true, true, std::move(read)};
}

// The field readers fill value while read runs, so value is returned only on success; on failure
// the reader's error is passed on and the partly filled record is dropped.
template <class T>
Read<T> finish_record(Read<void> read, T&& value) {
    if (!read) return tl::unexpected(read.error());
    return std::forward<T>(value);
}

// A field reader for a key that carries no data, used for GetPortalDesktopConfig's placeholder.
Read<void> read_unit_field(Reader& r) { return r.read_unit(); }

}  // namespace

// --- argument records ---

Read<ResetUI> ResetUI::read(Reader& r) {
    ResetUI out;
    const std::array fields{required("credsExpired", utils::json::into(out.creds_expired))};
    return finish_record(r.read_struct("ResetUI", fields), std::move(out));
}

Read<LaunchPortalInput> LaunchPortalInput::read(Reader& r) {
    LaunchPortalInput out;
    // Three keys are required; only useAsDefaultTessaryProfile is built with defaulted, and its
    // member is an optional bool.
    const std::array fields{
        required("url", utils::json::into(out.url)),
        required("profileName", utils::json::into(out.profile_name)),
        defaulted("useAsDefaultTessaryProfile", utils::json::into(out.use_as_default_tessary_profile)),
        required("profileIsLocal", utils::json::into(out.profile_is_local)),
    };
    return finish_record(r.read_struct("LaunchPortalInput", fields), std::move(out));
}

Read<ValidatePortal> ValidatePortal::read(Reader& r) {
    ValidatePortal out;
    // ValidatePortal and IsURLTrusted read the same single key the same way.
    const std::array fields{defaulted("url", utils::json::into(out.url))};
    return finish_record(r.read_struct("ValidatePortal", fields), std::move(out));
}

Read<IsURLTrusted> IsURLTrusted::read(Reader& r) {
    IsURLTrusted out;
    const std::array fields{defaulted("url", utils::json::into(out.url))};
    return finish_record(r.read_struct("IsURLTrusted", fields), std::move(out));
}

Read<ProfileSettings> ProfileSettings::read(Reader& r) {
    ProfileSettings out;
    const std::array fields{
        required("profileName", utils::json::into(out.profile_name)),
        required("isAutoLogin", utils::json::into(out.is_auto_login)),
        required("isDefaultTessaryProfile", utils::json::into(out.is_default_tessary_profile)),
    };
    return finish_record(r.read_struct("ProfileSettings", fields), std::move(out));
}

Read<ApplicationSettings> ApplicationSettings::read(Reader& r) {
    ApplicationSettings out;
    const std::array fields{
        required("enableTelemetry", utils::json::into(out.enable_telemetry)),
        required("enableUpdates", utils::json::into(out.enable_updates)),
        required("enableJobdownloadOverwriteFiles", utils::json::into(out.enable_jobdownload_overwrite_files)),
    };
    return finish_record(r.read_struct("ApplicationSettings", fields), std::move(out));
}

Read<SetCredentialsInput> SetCredentialsInput::read(Reader& r) {
    SetCredentialsInput out;
    // Every key of this record is built with defaulted, none with required.
    const std::array fields{
        defaulted("subdomain", utils::json::into(out.subdomain)),
        defaulted("monitorUrl", utils::json::into(out.monitor_url)),
        defaulted("accessKey", utils::json::into(out.access_key)),
        defaulted("secretKey", utils::json::into(out.secret_key)),
        defaulted("sessionToken", utils::json::into(out.session_token)),
        defaulted("accessToken", utils::json::into(out.access_token)),
        defaulted("idToken", utils::json::into(out.id_token)),
        defaulted("region", utils::json::into(out.region)),
        defaulted("expiration", utils::json::into(out.expiration)),
        defaulted("userId", utils::json::into(out.user_id)),
        defaulted("portalUrl", utils::json::into(out.portal_url)),
        defaulted("extraVar", utils::json::into(out.extra_var)),
    };
    return finish_record(r.read_struct("SetCredentialsInput", fields), std::move(out));
}

Read<GetPortalDesktopConfig> GetPortalDesktopConfig::read(Reader& r) {
    // The record carries no data; its only key, placeholder, is read as a unit.
    const std::array fields{defaulted("placeholder", read_unit_field)};
    return finish_record(r.read_struct("GetPortalDesktopConfig", fields), GetPortalDesktopConfig{});
}

Read<LogoutAndClearDataInput> LogoutAndClearDataInput::read(Reader& r) {
    // An empty field list: read_struct has no key to fill for this record, and a default record is
    // returned on success.
    return finish_record(r.read_struct("LogoutAndClearDataInput", {}), LogoutAndClearDataInput{});
}

Read<GetLocalCredentialsInput> GetLocalCredentialsInput::read(Reader& r) {
    return finish_record(r.read_struct("GetLocalCredentialsInput", {}), GetLocalCredentialsInput{});
}

// --- result records ---

ordered_json to_json(const NetworkStatus& value) {
    // ordered_json keeps insertion order, so the page receives status before url.
    ordered_json out = ordered_json::object();
    out["status"] = value.status;
    out["url"] = value.url;
    return out;
}

ordered_json to_json(const QELCredentials& value) {
    ordered_json out = ordered_json::object();
    out["accessKeyId"] = value.access_key_id;
    // The secret is exposed as plain text at this point, because the page receives the credentials
    // themselves.
    out["secretAccessKey"] = std::string(value.secret_access_key.expose());
    // Absent values become JSON null rather than a missing key, so the page always sees all four
    // keys.
    out["sessionToken"] =
        value.session_token ? ordered_json(std::string(value.session_token->expose())) : ordered_json();
    out["expiration"] = value.expiration ? ordered_json(*value.expiration) : ordered_json();
    return out;
}

ordered_json to_json(const GetLocalCredentialsOutput& value) {
    ordered_json out = ordered_json::object();
    out["credentials"] = to_json(value.credentials);
    return out;
}

ordered_json to_json(const qel_config::QELProfile& value) {
    ordered_json out = ordered_json::object();
    out["name"] = value.name;
    // Region and userId likewise become null when the profile has none.
    out["region"] = value.region ? ordered_json(*value.region) : ordered_json();
    out["userId"] = value.user_id ? ordered_json(*value.user_id) : ordered_json();
    return out;
}

ordered_json to_json(const GetQELProfilesOutput& value) {
    // Profiles keep the order of the list; an empty list still gives an empty array, not null.
    ordered_json profiles = ordered_json::array();
    for (const auto& profile : value.profiles) profiles.push_back(to_json(profile));
    ordered_json out = ordered_json::object();
    out["profiles"] = std::move(profiles);
    return out;
}

ordered_json to_json(const QelConfigErrorOutput& value) {
    ordered_json out = ordered_json::object();
    out["kind"] = value.kind;
    out["path"] = value.path;
    return out;
}

}  // namespace varnhold::commands
