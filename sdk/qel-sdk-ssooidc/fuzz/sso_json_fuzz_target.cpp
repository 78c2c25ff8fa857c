// Fuzz target of the single sign-on clients' JSON readers: the portal's GetRoleCredentials output and
// error readers, the OIDC service's CreateToken output and error readers, and the shared error
// metadata reader under them. Built as a libFuzzer binary by `make fuzz`, and linked into the OIDC
// client's tests, which replay the seed corpus through it.
//
// An input whose first line starts with '#' gives the rest of that line as the error-type header and
// the request-id header of the answer; the remainder is the body.
//
// Checks beyond "no crash, no read past the input" (the sanitizers see those): every reader answers
// with a value or an error and never throws (an escaping exception ends the run); every output and
// error it gives displays and renders.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel_sdk_sso/operation/get_role_credentials.h"
#include "qel_sdk_ssooidc/error.h"
#include "qel_sdk_ssooidc/operation/create_token.h"
#include "qel_sdk_tokenry/protocol/json.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"

namespace {

namespace fmt = qel_wrenfold_types::fmt;

template <class E>
void show(const E& error) {
    (void)fmt::display_string(error);
    (void)fmt::debug_string(error);
    (void)qel_wrenfold_types::error::ErrorChainDisplay(error).to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    qel_wrenfold_types::http::Headers headers;
    if (body.starts_with('#')) {
        const std::size_t end = body.find('\n');
        const std::string_view line = body.substr(1, end == std::string_view::npos ? body.npos : end - 1);
        // Values a header cannot carry are refused here, as the transport would refuse them.
        (void)headers.try_insert("x-zorvn-errortype", line);
        (void)headers.try_insert("x-zorvn-requestid", line);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    }

    namespace sso = qel_sdk_sso::operation::get_role_credentials;
    if (auto output = sso::de_get_role_credentials_output(body, headers)) {
        (void)fmt::debug_string(*output);
    } else {
        show(output.error());
    }
    show(sso::de_get_role_credentials_error(headers, body));

    namespace oidc = qel_sdk_ssooidc::operation::create_token;
    if (auto output = oidc::read_create_token_output(body, headers)) {
        (void)fmt::debug_string(*output);
    } else {
        show(output.error());
    }
    show(qel_sdk_ssooidc::error::read_create_token_error(headers, body));

    if (auto metadata = qel_sdk_tokenry::protocol::json::read_error_metadata(body, headers); !metadata) {
        show(metadata.error());
    }
    return 0;
}
