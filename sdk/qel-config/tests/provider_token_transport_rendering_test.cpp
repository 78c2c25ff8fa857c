// The log renderings of the provider, token, transport, auth-scheme, profile-property and codec
// records: each record built with known values against its exact text.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render_cases.h"

#include "qel_config/meta/credentials/chain.h"
#include "qel_config/sensitive_command.h"
#include "qel_config/sso/cache.h"
#include "qel_credential_types/credentials.h"
#include "qel_runtime/profile/parse.h"
#include "qel_runtime/profile/section.h"
#include "qel_runtime/user_agent.h"
#include "qel_runtime/user_agent/metrics.h"
#include "qel_sdk_tokenry/types.h"
#include "qel_types/sdk_config.h"
#include "qel_wrenfold_http/endpoint.h"
#include "qel_wrenfold_json/deserialize.h"
#include "qel_wrenfold_json/escape.h"
#include "qel_wrenfold_runtime/client/fixed_components.h"
#include "qel_wrenfold_runtime/client/orchestrator/auth.h"
#include "qel_wrenfold_runtime_api/client/runtime_plugin.h"
#include "qel_wrenfold_runtime_api/http/request.h"
#include "qel_wrenfold_types/body.h"
#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/document.h"
#include "qel_wrenfold_types/http/headers.h"

namespace {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = qel_wrenfold_runtime_api::client;
namespace json = qel_wrenfold_json;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::http::HttpError;
using qel_wrenfold_types::http::NonUtf8Header;
using std::chrono::system_clock;
using namespace std::chrono_literals;

using qel_config::testing::of;
using qel_config::testing::RenderCase;

// Builds a cached sign-on token whose access token and expiry are always set; with complete false
// every optional member stays empty, and with true each one is filled, including a client_id
// holding quotes to show how they are escaped.
qel_config::sso::cache::CachedSsoToken sso_token(bool complete) {
    using qel_wrenfold_types::secret::SecretString;
    // Members are positional: the access token, two empty members (client_id, client_secret), the
    // expiry at 1700000000 seconds after the epoch, then four empty members.
    qel_config::sso::cache::CachedSsoToken token{
        SecretString("access-1"), {}, {}, system_clock::time_point(1'700'000'000s), {}, {}, {}, {}};
    if (complete) {
        token.client_id = "client \"1\"";
        token.client_secret = SecretString("client-secret-1");
        token.refresh_token = SecretString("refresh-1");
        token.region = "eu-north-7";
        // One day plus 5 nanoseconds past the expiry, so the rendering shows tv_sec 1700086400 and
        // tv_nsec 5.
        token.registration_expires_at = system_clock::time_point(1'700'086'400s + 5ns);
        token.start_url = "https://start";
    }
    return token;
}

// Section key, section name and property are fixed, so the two key cases differ only in
// sub_property_name.
qel_runtime::profile::PropertiesKey key(std::optional<std::string> sub) {
    return qel_runtime::profile::PropertiesKey{"services", "dev", "s3", std::move(sub)};
}

// Checks the debug text of many records against one table. Secrets, header values and bodies
// appear only as redaction markers. A command shows just its first word, with any quote in it
// escaped and the rest replaced by a marker.
TEST(ProviderTokenTransportRenderings, ExactTexts) {
    using qel_wrenfold_runtime::client::NoAuthScheme;
    using qel_wrenfold_runtime::client::NoAuthSigner;
    using qel_wrenfold_types::document::Document;
    using qel_wrenfold_types::number::Number;
    using Kind = qel_wrenfold_runtime::client::orchestrator::EndpointAuthConfigError;
    using qel_wrenfold_http::endpoint::InvalidEndpointError;

    // A cached sign-on token without the optional members.
    const std::string bare_token =
        "CachedSsoToken { access_token: \"** redacted **\", client_id: None, client_secret: \"** redacted **\", "
        "expires_at: SystemTime { tv_sec: 1700000000, tv_nsec: 0 }, refresh_token: \"** redacted **\", region: None, "
        "registration_expires_at: None, start_url: None }";
    // A single entry keyed by the endpoint_url sub-property, so the map prints one key-value pair.
    qel_runtime::profile::Properties properties;
    properties.insert(key(std::string("endpoint_url")), "http://127.0.0.1:9");

    // Each case pairs a label, a way to produce the text and the exact text expected; the lambdas
    // build values that need several steps. A time before the epoch prints a negative second with
    // a positive nanosecond part: minus 1.5 s becomes tv_sec -2 and tv_nsec 500000000.
    const std::vector<RenderCase> cases = {
        {"a unit kind of the HTTP error, without source", of(HttpError::missing_scheme()),
         "HttpError { kind: MissingScheme, source: None }"},
        {"the HTTP error of a header that is not UTF-8 shows the header record, never its value",
         of(HttpError::non_utf8_header(NonUtf8Header{{3, 1}, "ab\xff", std::string("x-name")})),
         "HttpError { kind: NonUtf8Header(NonUtf8Header { error: Utf8Error { valid_up_to: 3, error_len: Some(1) }, "
         "value: ** redacted (length=3) **, name: Some(\"x-name\") }), source: None }"},
        {"a status code", of(*qel_wrenfold_runtime_api::http::StatusCode::try_from(404)), "StatusCode(404)"},
        {"a response",
         [] {
             // A two-byte body prints as a redaction notice that states the byte count, never the
             // bytes.
             qel_wrenfold_runtime_api::http::Response response(
                 *qel_wrenfold_runtime_api::http::StatusCode::try_from(200),
                 qel_wrenfold_types::body::SdkBody::from_slice(std::string_view("ok")));
             return fmt::debug_string(response);
         },
         "Response { status: StatusCode(200), headers: {}, body: SdkBody { inner: Once(Some(\"** REDACTED **. To print "
         "2 bytes of raw data, set "
         "environment variable `LOG_SIGNABLE_BODY=true`\")), retryable: true "
         "}, extensions: Extensions { extensions_02x: Extensions, extensions_1x: Extensions } }"},
        {"a policy descriptor", of(qel_sdk_tokenry::types::PolicyDescriptorType{std::string("qrn:policy/p")}),
         "PolicyDescriptorType { qid: Some(\"qrn:policy/p\") }"},
        {"no runtime plugins", of(api::RuntimePlugins()),
         "RuntimePlugins { client_plugins: [], operation_plugins: [] }"},
        {"the no-auth scheme and its signer", of(NoAuthScheme()), "NoAuthScheme { signer: NoAuthSigner }"},
        {"the no-auth signer", of(NoAuthSigner()), "NoAuthSigner"},
        {"a shared auth scheme shows the scheme it holds", of(api::SharedAuthScheme::make(NoAuthScheme())),
         "SharedAuthScheme(NoAuthScheme { signer: NoAuthSigner })"},
        {"an auth scheme option without properties", of(api::AuthSchemeOption(api::AuthSchemeId("sealwright"))),
         "AuthSchemeOption { scheme_id: AuthSchemeId { scheme_id: \"sealwright\" }, properties: None }"},
        {"an auth scheme preference",
         of(qel_types::AuthSchemePreference{{api::AuthSchemeId("sealwright"), api::AuthSchemeId("noAuth")}}),
         "AuthSchemePreference { preference_list: [AuthSchemeId { scheme_id: \"sealwright\" }, AuthSchemeId { "
         "scheme_id: \"noAuth\" }] }"},
        {"the auth scheme option resolver's parameters",
         of(api::AuthSchemeOptionResolverParams::make(std::string("p"))),
         "AuthSchemeOptionResolverParams(TypeErasedBox[!Clone]:\"p\")"},
        {"a property key without a sub-property", of(key(std::nullopt)),
         "PropertiesKey { section_key: \"services\", section_name: \"dev\", property_name: \"s3\", "
         "sub_property_name: None }"},
        {"a property key with a sub-property", of(key(std::string("endpoint_url"))),
         "PropertiesKey { section_key: \"services\", section_name: \"dev\", property_name: \"s3\", "
         "sub_property_name: Some(\"endpoint_url\") }"},
        {"properties", of(properties),
         "Properties { inner: {PropertiesKey { section_key: \"services\", section_name: \"dev\", property_name: "
         "\"s3\", sub_property_name: Some(\"endpoint_url\") }: \"http://127.0.0.1:9\"} }"},
        {"a property", of(qel_runtime::profile::Property{"region", "eu-north-7"}),
         "Property { key: \"region\", value: \"eu-north-7\" }"},
        {"each kind of the JSON escape error",
         [] {
             // All six escape error kinds go into one text, one per line, so a single case checks
             // each variant's name and payload.
             std::string out;
             for (const auto& e :
                  {json::escape::EscapeError::expected_surrogate_pair("0041"),
                   json::escape::EscapeError::invalid_utf8(), json::escape::EscapeError::invalid_surrogate_pair(1, 2),
                   json::escape::EscapeError::invalid_unicode_escape("zz"),
                   json::escape::EscapeError::invalid_escape_character(U'q'),
                   json::escape::EscapeError::unexpected_end_of_string()})
                 out += fmt::debug_string(e) + "\n";
             return out;
         },
         "EscapeError { kind: ExpectedSurrogatePair(\"0041\") }\n"
         "EscapeError { kind: InvalidUtf8 }\n"
         "EscapeError { kind: InvalidSurrogatePair(1, 2) }\n"
         "EscapeError { kind: InvalidUnicodeEscape(\"zz\") }\n"
         "EscapeError { kind: InvalidEscapeCharacter('q') }\n"
         "EscapeError { kind: UnexpectedEndOfString }\n"},
        {"a JSON reader error without an offset", of(json::deserialize::DeserializeError::unexpected_eos()),
         "DeserializeError { kind: UnexpectedEos, offset: None }"},
        {"a JSON reader error with an offset",
         of(json::deserialize::DeserializeError::unexpected_token(U'x', "'{', '['").with_offset(7)),
         "DeserializeError { kind: UnexpectedToken('x', \"'{', '['\"), offset: Some(7) }"},
        {"a JSON reader error of its own", of(json::deserialize::DeserializeError::custom("no")),
         "DeserializeError { kind: Custom { message: \"no\", source: None }, offset: None }"},
        {"a JSON reader error from an escape",
         of(json::deserialize::DeserializeError::unescape_failed(json::escape::EscapeError::invalid_utf8())),
         "DeserializeError { kind: UnescapeFailed(EscapeError { kind: InvalidUtf8 }), offset: None }"},
        {"a JSON reader error of a control character",
         of(json::deserialize::DeserializeError::unexpected_control_character(0x1f)),
         "DeserializeError { kind: UnexpectedControlCharacter(31), offset: None }"},
        {"a date-time text that is not one", of(qel_wrenfold_types::date_time::DateTimeParseError::invalid("bad")),
         "DateTimeParseError { kind: Invalid(\"bad\") }"},
        {"a date-time number that is not one", of(qel_wrenfold_types::date_time::DateTimeParseError::int_parse()),
         "DateTimeParseError { kind: IntParseError }"},
        {"a date-time out of range", of(qel_wrenfold_types::date_time::DateTimeFormatError("too far")),
         "DateTimeFormatError { kind: OutOfRange(\"too far\") }"},
        {"a profile-file parse error",
         of(qel_runtime::profile::parse::EnvConfigParseError({4, "/home/u/.qel/config"}, "Expected a section")),
         "EnvConfigParseError { location: Location { line_number: 4, path: \"/home/u/.qel/config\" }, message: "
         "\"Expected a section\" }"},
        {"documents",
         [] {
             // An object nested in an array shows that members and items print under their variant
             // names, with the number shown as PosInt.
             Document::Object members;
             members.emplace("n", Document::number(Number::pos_int(7)));
             members.emplace("s", Document::from_text("t"));
             Document::Array items;
             items.push_back(Document::boolean(true));
             items.push_back(Document::null());
             items.push_back(Document::object(std::move(members)));
             return fmt::debug_string(Document::array(std::move(items)));
         },
         "Array([Bool(true), Null, Object({\"n\": Number(PosInt(7)), \"s\": String(\"t\")})])"},
        {"an operating-system family by its variant name",
         of(qel_runtime::user_agent::OsMetadata{qel_runtime::user_agent::OperatingSystemFamily::Macos, std::nullopt}),
         "OsMetadata { os_family: Macos, version: None }"},
        {"a feature metric by its name",
         of(std::vector{qel_runtime::user_agent::metrics::BusinessMetric::ResourceModel,
                        qel_runtime::user_agent::metrics::BusinessMetric::RetryModeStandard}),
         "[ResourceModel, RetryModeStandard]"},
        {"an endpoint without a scheme", of(InvalidEndpointError::endpoint_must_have_scheme()),
         "InvalidEndpointError { kind: EndpointMustHaveScheme }"},
        {"an endpoint authority that cannot be built",
         of(InvalidEndpointError::failed_to_construct_authority("h:x", BoxError::from_message("bad port"))),
         "InvalidEndpointError { kind: FailedToConstructAuthority { authority: \"h:x\", source: "
         "\"bad port\" } }"},
        {"an endpoint URI that cannot be built",
         of(InvalidEndpointError::failed_to_construct_uri(BoxError::from_message("bad"))),
         "InvalidEndpointError { kind: FailedToConstructUri { source: \"bad\" } }"},
        {"an endpoint without its auth configuration", of(Kind::missing_endpoint_config()), "MissingEndpointConfig"},
        {"an endpoint's unusable auth configuration", of(Kind::bad_auth_scheme_endpoint_config("no name")),
         "BadAuthSchemeEndpointConfig(\"no name\")"},
        {"an endpoint that did not resolve", of(Kind::failed_to_resolve_endpoint(BoxError::from_message("gone"))),
         "FailedToResolveEndpoint(\"gone\")"},
        {"a point in time", of(system_clock::time_point(1'700'000'000s + 250ms)),
         "SystemTime { tv_sec: 1700000000, tv_nsec: 250000000 }"},
        {"a point in time before the epoch", of(system_clock::time_point(-1500ms)),
         "SystemTime { tv_sec: -2, tv_nsec: 500000000 }"},
        {"a cached sign-on token shows every secret redacted", of(sso_token(true)),
         "CachedSsoToken { access_token: \"** redacted **\", client_id: Some(\"client \\\"1\\\"\"), client_secret: "
         "\"** redacted **\", expires_at: SystemTime { tv_sec: 1700000000, tv_nsec: 0 }, refresh_token: \"** redacted "
         "**\", region: Some(\"eu-north-7\"), registration_expires_at: Some(SystemTime { tv_sec: 1700086400, tv_nsec: "
         "5 "
         "}), start_url: Some(\"https://start\") }"},
        {"a cached sign-on token without client secret and refresh token still shows both redacted",
         of(sso_token(false)), bare_token},
        {"the sign-on token provider's cached entry, the token and its expiry",
         of(std::pair(sso_token(false), system_clock::time_point(1'699'999'700s))),
         "(" + bare_token + ", SystemTime { tv_sec: 1699999700, tv_nsec: 0 })"},
        {"a command with arguments", of(qel_config::sensitive_command::CommandWithSensitiveArgs("tool --key k")),
         "\"tool ** arguments redacted **\""},
        {"a command alone", of(qel_config::sensitive_command::CommandWithSensitiveArgs("/opt/bin/tool")),
         "\"/opt/bin/tool\""},
        {"a command with a quote in its first word",
         of(qel_config::sensitive_command::CommandWithSensitiveArgs("a\"b c")), "\"a\\\"b ** arguments redacted **\""},
    };
    qel_config::testing::check_renderings(cases);
}

// The expected text is built from the error's own rendering, so this test checks only that the
// attempt prints its name first and embeds the error unchanged.
TEST(ProviderTokenTransportRenderings, ProviderAttemptShowsNameThenError) {
    const std::string error = fmt::debug_string(qel_credential_types::CredentialsError::not_loaded());
    // rfind starting at position 0 is a prefix test: the error rendering must begin with
    // CredentialsNotLoaded.
    EXPECT_EQ(error.rfind("CredentialsNotLoaded", 0), 0u);
    EXPECT_EQ(fmt::debug_string(qel_config::meta::credentials::chain::ProviderAttempt{
                  "Environment", qel_credential_types::CredentialsError::not_loaded()}),
              "ProviderAttempt { name: \"Environment\", error: " + error + " }");
}

}  // namespace
