#pragma once

// The portal's modeled errors and the error of GetRoleCredentials built from them: one variant per
// error the operation's model lists, and `Unhandled` for every other answer.

#include <string_view>

#include "qel_sdk_tokenry/error.h"

namespace qel_sdk_sso::error {

using qel_sdk_tokenry::error::Exception;
using qel_sdk_tokenry::error::OperationError;
using qel_sdk_tokenry::error::Unhandled;

/** A modeled error whose code, name and display name are all `NAME`. */
#define QEL_SSO_EXCEPTION(type)                            \
    struct type##Kind {                                    \
        static constexpr std::string_view NAME = #type;    \
        static constexpr std::string_view CODE = #type;    \
        static constexpr std::string_view DISPLAY = #type; \
    };                                                     \
    using type = Exception<type##Kind>;

QEL_SSO_EXCEPTION(InvalidRequestException)
QEL_SSO_EXCEPTION(ResourceNotFoundException)
QEL_SSO_EXCEPTION(TooManyRequestsException)
QEL_SSO_EXCEPTION(UnauthorizedException)

#undef QEL_SSO_EXCEPTION

struct GetRoleCredentialsErrorName {};

/** No variant is modeled as retryable; the error-code classifier retries `TooManyRequestsException` by its code. */
using GetRoleCredentialsError =
    OperationError<GetRoleCredentialsErrorName, void, InvalidRequestException, ResourceNotFoundException,
                   TooManyRequestsException, UnauthorizedException>;

}  // namespace qel_sdk_sso::error
