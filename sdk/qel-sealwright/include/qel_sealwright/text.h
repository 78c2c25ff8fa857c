#pragma once

// The fixed text forms that enter a signature: the normalised request path, the two percent
// encodings, the canonical trailer text and the date texts of the credential scope.

#include <string>
#include <string_view>

#include "qel_wrenfold_http/encode.h"
#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/http/headers.h"

namespace qel_sealwright::text {

using qel_wrenfold_http::encode::PATH_ENCODE_SET;
using qel_wrenfold_http::encode::percent_encode_path;
using qel_wrenfold_http::encode::percent_encode_query;
using qel_wrenfold_http::encode::QUERY_ENCODE_SET;
using DateTime = qel_wrenfold_types::date_time::DateTime;

/**
 * Normalises an already percent-encoded path: empty and "." segments vanish, ".." pops one segment
 * (never above the root), a leading "/" is ensured and a trailing "/" (or "." / "..") leaves a
 * trailing "/". Escapes are never decoded.
 */
std::string normalize_uri_path(std::string_view path);

/** One "name:value\n" line per trailer value, sorted stably by the lower-cased name, values trimmed. */
std::string canonical_trailer_headers(const qel_wrenfold_types::http::Headers& headers);

/** YYYYMMDD of the UTC date (sub-second parts dropped towards the earlier second). */
std::string format_date(const DateTime& time);
/** YYYYMMDDTHHMMSSZ in UTC. */
std::string format_date_time(const DateTime& time);

}  // namespace qel_sealwright::text
