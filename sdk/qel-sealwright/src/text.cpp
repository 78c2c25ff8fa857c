/*
 * Produces text pieces for the canonical request: a URI path normaliser that resolves dot
 * segments, the sorted lower-case trailer header block, and compact UTC date and date-time stamps.
 * Both stamps come through to_civil, which splits epoch seconds into calendar fields and ends the
 * process for years outside -9999 to 9999.
 */
#include "qel_sealwright/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/utf8.h"

namespace qel_sealwright::text {

std::string normalize_uri_path(std::string_view path) {
    // An empty path becomes "/", and a path without a leading slash gets one, so "a/b" returns
    // "/a/b".
    if (path.empty()) return "/";
    std::string p;
    if (!path.starts_with('/')) p = "/";
    p.append(path);
    // A path with no dot and no double slash cannot change, so it is returned without splitting.
    if (p.find('.') == std::string::npos && p.find("//") == std::string::npos) return p;

    std::vector<std::string_view> kept;
    kept.reserve(static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')) + 1);
    std::string_view rest = p;
    // Splitting "/a/../b" gives the segments "", "a", ".." and "b". Empty and "." segments are
    // dropped and ".." removes the last kept one, leaving only "b" and the result "/b". A ".." at
    // the root is ignored.
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!segment.empty() && segment != ".") {
            kept.push_back(segment);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (const auto segment : kept) {
        out.push_back('/');
        out.append(segment);
    }
    if (out.empty()) out = "/";
    // A path ending in "/", "/." or "/.." keeps a trailing slash, so "/a/" stays "/a/" and
    // "/a/b/.." becomes "/a/".
    const bool trailing = p.ends_with('/') || p.ends_with("/.") || p.ends_with("/..");
    if (trailing && !out.ends_with('/')) out.push_back('/');
    return out;
}

std::string canonical_trailer_headers(const qel_wrenfold_types::http::Headers& headers) {
    struct Entry {
        std::string name;
        std::string_view value;
    };
    std::vector<Entry> entries;
    for (const auto& [name, value] : headers.iter()) {
        // Header names are tokens, so the ASCII lower-case mapping is the full one here.
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        entries.push_back(Entry{std::move(lower), value});
    }
    // The stable sort keeps repeated names in their original order. They are not merged, so each
    // occurrence gets its own "name:value" line with surrounding white space trimmed.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::string out;
    for (const auto& e : entries) {
        out.append(e.name);
        out.push_back(':');
        out.append(qel_wrenfold_types::utf8::trim_white_space(e.value));
        out.push_back('\n');
    }
    return out;
}

namespace {

struct Civil {
    long long year;
    unsigned month, day, hour, minute, second;
};

Civil to_civil(const DateTime& time) {
    // DateTime keeps whole seconds floored with a non-negative fraction, so dropping the fraction
    // always rounds towards the earlier second.
    const std::int64_t secs = time.secs();
    // Division truncates toward zero, so negative times are corrected. For secs = -1, days is 0
    // and rem is -1, adjusted to days -1 and rem 86399, which is 23:59:59 on the day before the
    // epoch.
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    if (!ymd.ok() || static_cast<int>(ymd.year()) < -9999 || static_cast<int>(ymd.year()) > 9999) {
        qel_wrenfold_types::fatal::fatal("signing time outside the years -9999 to 9999");
    }
    return Civil{static_cast<int>(ymd.year()),           static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()),       static_cast<unsigned>(rem / 3600),
                 static_cast<unsigned>((rem / 60) % 60), static_cast<unsigned>(rem % 60)};
}

}  // namespace

std::string format_date(const DateTime& time) {
    const Civil c = to_civil(time);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld%02u%02u", c.year, c.month, c.day);
    return buf;
}

std::string format_date_time(const DateTime& time) {
    const Civil c = to_civil(time);
    char buf[48];
    // Gives eight date digits, then "T", six time digits and "Z", the same date fields that
    // format_date prints.
    std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02u%02u%02uZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return buf;
}

}  // namespace qel_sealwright::text
