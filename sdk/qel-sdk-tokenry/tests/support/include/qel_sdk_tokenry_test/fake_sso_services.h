#pragma once

// Fake single sign-on services on 127.0.0.1 for tests: the portal (GetRoleCredentials) and its OIDC
// service (CreateToken). Each answers from a script over the fake token service's loopback server,
// which records every request as it arrived; with them, the JSON documents the services answer:
// role credentials, tokens and error documents of every shape.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel_sdk_tokenry_test/fake_token_service.h"
#include "qel_types/sdk_config.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_sdk_tokenry::test {

/** A JSON service on 127.0.0.1 answering from a script. */
class FakeJsonService final {
public:
    FakeJsonService() = default;

    std::string endpoint() const { return m_server.endpoint(); }
    /** Answers, one per request, in order; a request beyond the script gets a 500. */
    void script(std::vector<Reply> replies) { m_server.script(std::move(replies)); }
    std::vector<Received> received() const { return m_server.received(); }

private:
    FakeTokenService m_server;
};

using FakeSsoPortal = FakeJsonService;
using FakeOidcService = FakeJsonService;

/** A JSON answer: `status`, the body and "content-type: application/json", then `headers`. */
Reply json_reply(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

/** The portal's success document holding these credentials, expiring at `expiration_ms`. */
std::string role_credentials_document(const IssuedCredentials& credentials, std::int64_t expiration_ms);

/** The OIDC service's success document; absent members are left out. */
struct IssuedToken {
    std::optional<std::string> access_token;
    std::optional<std::string> token_type = "Bearer";
    std::optional<std::int64_t> expires_in = 3600;
    std::optional<std::string> refresh_token = std::nullopt;
    std::optional<std::string> id_token = std::nullopt;
};
std::string token_document(const IssuedToken& token);

/** An object of string members, in order, escaped as JSON ("code", "message", "error", ...). */
std::string json_object(const std::vector<std::pair<std::string, std::string>>& members);

/**
 * A shared configuration for a client of `endpoint` over the loopback HTTP client: region
 * na-east-1, at most `max_attempts` attempts with millisecond back-off, and credentials of its own
 * (which an unsigned operation never uses).
 */
qel_types::SdkConfig loopback_sdk_config(const std::string& endpoint, std::uint32_t max_attempts);

/** The environment's body-logging opt-ins, all set for the holder's lifetime. */
struct BodyLoggingOptIns {
    BodyLoggingOptIns() {
        ::setenv("LOG_SIGNABLE_BODY", "true", 1);
        ::setenv("LOG_SENSITIVE_BODIES", "true", 1);
    }
    ~BodyLoggingOptIns() {
        ::unsetenv("LOG_SIGNABLE_BODY");
        ::unsetenv("LOG_SENSITIVE_BODIES");
    }
    BodyLoggingOptIns(const BodyLoggingOptIns&) = delete;
    BodyLoggingOptIns& operator=(const BodyLoggingOptIns&) = delete;
};

/** "ok", the display text of a call's service error, or why the call failed otherwise. */
template <class Result>
std::string outcome_of(const Result& result) {
    if (result) return "ok";
    if (const auto* service = result.error().as_service_error())
        return qel_wrenfold_types::fmt::display_string(service->err());
    return "not a service error: " + qel_wrenfold_types::fmt::display_string(result.error());
}

/** A table row's name for the test runner: every character but a letter or a digit becomes '_'. */
std::string case_name(std::string_view description);
/** The name generator of a parameterised suite whose rows carry a `name`. */
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return case_name(info.param.name);
    }
};

}  // namespace qel_sdk_tokenry::test
