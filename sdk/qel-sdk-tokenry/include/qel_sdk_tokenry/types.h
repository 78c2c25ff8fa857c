#pragma once

// The token service's records: the elements of the request lists (policy descriptors, session tags,
// provided contexts) and the structures of its answers (temporary credentials, the assumed role user).

#include <optional>
#include <string>
#include <string_view>

#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/secret.h"

namespace qel_sdk_tokenry::types {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::date_time::DateTime;
using qel_wrenfold_types::secret::SecretString;

/** The text that stands for a secret in every rendering. */
inline constexpr std::string_view REDACTED = "*** Sensitive Data Redacted ***";

/** A managed policy, by its resource name. */
struct PolicyDescriptorType {
    std::optional<std::string> qid;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("PolicyDescriptorType").field("qid", qid).finish();
    }
};

/** A session tag. */
struct Tag {
    std::string key;
    std::string value;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Tag").field("key", key).field("value", value).finish();
    }
};

/** A context assertion and the provider that made it. */
struct ProvidedContext {
    std::optional<std::string> provider_qid;
    std::optional<std::string> context_assertion;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("ProvidedContext")
            .field("provider_qid", provider_qid)
            .field("context_assertion", context_assertion)
            .finish();
    }
};

/** Temporary credentials as the service returns them; the secret and the token never render. */
struct Credentials {
    std::string access_key_id;
    SecretString secret_access_key;
    SecretString session_token;
    DateTime expiration;

    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Credentials")
            .field("access_key_id", access_key_id)
            .field_with("secret_access_key", [](fmt::Formatter& g) { return g.write_str(REDACTED); })
            .field_with("session_token", [](fmt::Formatter& g) { return g.write_str(REDACTED); })
            .field("expiration", expiration)
            .finish();
    }
};

/** The identity the assumed role's sessions act as. */
struct AssumedRoleUser {
    std::string assumed_role_id;
    std::string qid;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("AssumedRoleUser").field("assumed_role_id", assumed_role_id).field("qid", qid).finish();
    }
};

}  // namespace qel_sdk_tokenry::types
