#include "credentials.h"

#include <array>

#include "utils/dirs.h"

namespace varnhold::credentials {

namespace json = utils::json;

utils::SecretString CredentialProcessOutput::to_json() const {
    utils::SecretString out;
    out.append("{\"Version\":");
    out.append(std::to_string(version));
    out.append(",\"AccessKeyId\":");
    json::append_quoted(out, access_key_id);
    out.append(",\"SecretAccessKey\":");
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
    const std::array<json::Reader::Field, 7> fields{{
        {"Version", false, false, json::into(out.version)},
        {"AccessKeyId", false, false, json::into(out.access_key_id)},
        {"SecretAccessKey", false, false, json::into(out.secret_access_key)},
        {"SessionToken", false, false, json::into(out.session_token)},
        {"Expiration", false, false,
         [&](json::Reader& r) -> json::Read<void> {
             auto v = r.read_string("a formatted date and time string or a unix timestamp");
             if (!v) return tl::unexpected(v.error());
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
    if (auto r = reader.finish(); !r) return tl::unexpected(r.error());
    return out;
}

bool is_valid_profile_name(std::string_view name) {
    if (name.empty() || name.size() > 100) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::filesystem::path credentials_file_path(const std::filesystem::path& cache_dir, std::string_view profile_name) {
    std::string name = "credentials_";
    name.append(profile_name);
    name.append(".json");
    return cache_dir / name;
}

void delete_credentials_file(std::string_view profile_name) {
    auto dir = utils::cache_dir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::remove(credentials_file_path(*dir, profile_name), ec);
}

}  // namespace varnhold::credentials
