#pragma once

// The query protocol's request body: "Action=<action>&Version=<version>" followed by one
// "&<key>=<value>" pair per set member, values percent-encoded, list entries keyed by their
// one-based index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/http/request.h"
#include "qel_wrenfold_types/bytes.h"
#include "qel_wrenfold_types/config_bag.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/number.h"

namespace qel_sdk_tokenry::protocol::query {

/** Appends `text` with every byte outside A-Z a-z 0-9 - . _ ~ written as "%" and two upper-case hex digits. */
void append_percent_encoded(std::string& out, std::string_view text);

class QueryValueWriter;
class QueryListWriter;

/** Writes one body into `out`, which the caller owns. */
class QueryWriter final {
public:
    /** Starts the body with the action and the version. */
    QueryWriter(std::string& out, std::string_view action, std::string_view version);
    /** The writer of the top-level member `name`. */
    QueryValueWriter prefix(std::string_view name) const;

private:
    std::string* m_out;
};

/** Writes one value under its key (keys are written as they are, never encoded). */
class QueryValueWriter final {
public:
    QueryValueWriter(std::string& out, std::string prefix) : m_out(&out), m_prefix(std::move(prefix)) {}

    /** The writer of member `name` under this key: key + "." + name. */
    QueryValueWriter prefix(std::string_view name) const;
    void string(std::string_view value);
    void number(const qel_wrenfold_types::number::Number& value);
    QueryListWriter start_list(bool flat, std::optional<std::string> member_override);

private:
    std::string* m_out;
    std::string m_prefix;
};

/** Writes the entries of one list; `finish` marks a list that got no entry. */
class QueryListWriter final {
public:
    QueryListWriter(std::string& out, std::string prefix, bool flat, std::optional<std::string> member_override)
        : m_out(&out), m_prefix(std::move(prefix)), m_flat(flat), m_member_override(std::move(member_override)) {}

    QueryValueWriter entry();
    void finish();

private:
    std::string* m_out;
    std::string m_prefix;
    bool m_flat;
    std::optional<std::string> m_member_override;
    std::uint64_t m_next_index = 1;
};

/** Whether a request goes out without the Content-Length or the Content-Type the serializer would add. */
struct DefaultHeaderSettings {
    bool omit_default_content_length = false;
    bool omit_default_content_type = false;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const {
        return f.debug_struct("DefaultHeaderSettings")
            .field("omit_default_content_length", omit_default_content_length)
            .field("omit_default_content_type", omit_default_content_type)
            .finish();
    }
};

/**
 * A POST of `path` carrying `body` (shared, not copied: a body that holds secrets comes in a block
 * wiped on release), with `content_type` and the body's length as default headers (each left out
 * when the call's settings omit it).
 */
tl::expected<qel_wrenfold_runtime_api::http::HttpRequest, qel_wrenfold_types::error::BoxError> post_request(
    std::string_view path, std::string_view content_type, qel_wrenfold_types::bytes::Bytes body,
    const qel_wrenfold_types::config_bag::ConfigBag& cfg);

/** The query protocol's request: a POST of "/" with the form-encoded `body`, its type and its length. */
tl::expected<qel_wrenfold_runtime_api::http::HttpRequest, qel_wrenfold_types::error::BoxError> query_request(
    std::string body, const qel_wrenfold_types::config_bag::ConfigBag& cfg);

}  // namespace qel_sdk_tokenry::protocol::query
