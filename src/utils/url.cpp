/*
 * Parses and serializes URLs following the WHATWG URL Standard. Url::parse rejects invalid UTF-8.
 * UrlParser then removes surrounding controls and spaces, and run() walks a character-by-character
 * state machine that fills the fields of a Url, optionally resolving against a base. Host text
 * goes through parse_host, which dispatches to the IPv6, opaque-host, domain_to_ascii (libidn2)
 * and IPv4 parsers; each returns a serialized host string and a HostKind. The Url accessors and
 * href rebuild text from those fields. Query pairs use the form-urlencoded parser and serializer,
 * which share the percent-encode sets.
 */
#include "utils/url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <idn2.h>
#include <memory>

#include "utils/text.h"

// Written by hand: no Debian library parses URLs by the WHATWG rules, which decide how the web
// view itself reads an address. Section names below are those of the URL Standard.
namespace varnhold::utils {

namespace {

// END marks "past the input" for at() and the IPv6 reader. Bytes are widened as unsigned char
// (0–255), so END can never equal a real byte.
constexpr int END = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Callers check is_ascii_hex first; the last line assumes 'A'–'F'.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = to_lower(c);
    return out;
}

// §1.3 percent-encode sets, from the smallest to the largest; each holds the ones before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// Bytes below 0x20 or above 0x7E belong to every set, so each byte of a non-ASCII UTF-8 character
// is always escaped. SpecialQuery, Path, Userinfo, Component and Form build on another set by
// recursion. For example, '{' is in Path but not in Query, and '/' first enters at Userinfo.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
        return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
        return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
               (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::Component: return in_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::Form: return in_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    }
    return true;
}

// Writes uppercase hex from the high and low nibbles, e.g. 0xE9 becomes "%E9".
void percent_encode_byte(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

// Works byte by byte, so "é" (C3 A9) is written as "%C3%A9".
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    for (unsigned char c : text) {
        if (in_set(c, set))
            percent_encode_byte(out, c);
        else
            out += static_cast<char>(c);
    }
}

// Replaces ill-formed UTF-8 sequences with U+FFFD ("UTF-8 decode without BOM or fail" is the
// caller's job where failure matters).
std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        // Take the longest prefix of up to four bytes that is one valid code point.
        size_t taken = 0;
        // The loop stops at the first n that validates, so an ASCII byte is taken on its own. A
        // byte that starts no valid sequence of up to four bytes becomes one U+FFFD, and the scan
        // moves on by one byte; for example, 'a' FF 'b' becomes 'a' U+FFFD 'b'.
        for (size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
            if (is_valid_utf8(bytes.substr(i, n))) {
                taken = n;
                break;
            }
        }
        if (taken == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, taken));
            i += taken;
        }
    }
    return out;
}

bool is_special_scheme(std::string_view scheme) {
    // These six schemes switch on backslash-as-slash, required hosts, IDNA and IPv4 host parsing,
    // and default ports.
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// §4.1 Windows drive letters: an ASCII letter followed by ":" or "|" (normalized: ":" only).
bool is_windows_drive_letter(std::string_view s, bool normalized = false) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The drive letter counts only at the end of the text or before '/', '\\', '?' or '#'. So "c:/x"
// and "c:" match, while "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Percent-encoded dots count as dots, case-insensitively: "%2E" is a single dot, and ".%2E" or
// "%2e%2E" are double dots.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
    const std::string l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c) {
    // Adds C0 controls, '%' and DEL. The domain check runs after percent-decoding and IDNA, where
    // these can no longer be valid.
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// §3.5 IPv4 number parser. `too_big` saturates so the range checks of the caller still fail.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    // "0x" or "0X" selects hexadecimal and any other leading '0' selects octal. A lone "0" is one
    // byte long, so it stays decimal. Examples: "0x7F" gives 127, "010" gives 8, and "08" fails
    // because 8 is not an octal digit.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // A bare prefix such as "0x" is the number 0.
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16 && is_ascii_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        // Anything past 2^32 is refused by every caller; stop growing there.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// §3.5 ends in a number checker.
bool ends_in_a_number(std::string_view input) {
    // split_any always yields at least one part, so back() is safe. One trailing dot is ignored,
    // so "a.1." checks "1", while "" gives false. For example, "a.0x1f" ends in a number (hex),
    // whereas "a.com" does not.
    std::vector<std::string> parts = split_any(input, ".");
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string& last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
    return parse_ipv4_number(last).has_value();
}

// §3.5 IPv6 parser.
tl::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
    const auto fail = tl::unexpected<std::string>("invalid IPv6 address");
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    std::optional<int> compress;
    size_t p = 0;
    // Reads the byte at a position, or END past the input, so look-ahead never indexes out of
    // range.
    auto c = [&](size_t at) -> int { return at < input.size() ? static_cast<unsigned char>(input[at]) : END; };
    // A leading "::" puts the zero run before piece 1; a single leading ':' is refused. For "::1",
    // compress and piece_index both become 1.
    if (c(p) == ':') {
        if (c(p + 1) != ':') return fail;
        p += 2;
        compress = ++piece_index;
    }
    while (c(p) != END) {
        if (piece_index == 8) return fail;
        if (c(p) == ':') {
            if (compress) return fail;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits form one piece. A fifth digit is left unread and then fails the
        // ':'/END check below.
        while (length < 4 && is_ascii_hex(c(p))) {
            value = value * 0x10 + hex_value(static_cast<char>(c(p)));
            ++p;
            ++length;
        }
        // A dot means the digits just read begin an embedded IPv4 part. The pointer rewinds over
        // them so they are reread as decimal. The IPv4 part fills two pieces, so it may start no
        // later than piece 6.
        if (c(p) == '.') {
            if (length == 0) return fail;
            p -= length;
            if (piece_index > 6) return fail;
            int numbers_seen = 0;
            while (c(p) != END) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (c(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail;
                }
                if (!is_ascii_digit(c(p))) return fail;
                while (is_ascii_digit(c(p))) {
                    const unsigned number = static_cast<unsigned>(c(p) - '0');
                    // A number that starts with 0 may not continue, so "01" fails while "0" is
                    // allowed. The value must stay within 255.
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return fail;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return fail;
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return fail;
            break;
        }
        if (c(p) == ':') {
            ++p;
            // A single colon after a piece must be followed by more input; "1:2:" fails here.
            if (c(p) == END) return fail;
        } else if (c(p) != END) {
            return fail;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // Moves the pieces after the compress point to the end of the array and leaves zeros between.
    // For "::1": swaps is 2−1=1, so address[7] and address[1] are swapped, which gives seven zero
    // pieces and then 1.
    if (compress) {
        int swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return fail;
    }
    return address;
}

// §3.6 IPv6 serializer: the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // best starts at 1, so only runs of two or more zeros qualify, and the strict '>' keeps the
    // first of equal runs. For [1,0,0,2,0,0,0,3], the run at 4 (length 3) beats the run at 1
    // (length 2), giving "[1:0:0:2::3]".
    int compress = -1;
    int best = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = (j == i) ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // At index 0 no earlier piece wrote a trailing colon, so both colons are emitted here.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        // std::to_chars with base 16 writes lowercase digits without leading zeros; a 16-bit value
        // fits in buf.
        const auto r = std::to_chars(buf, buf + sizeof buf, address[i], 16);
        out.append(buf, r.ptr);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// UTS #46 label separators besides "." (U+3002, U+FF0E, U+FF61), in UTF-8.
constexpr std::array<std::string_view, 3> WIDE_DOTS = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};

// Starts with one empty label, so "" gives {""} and "a." gives {"a",""}. The three wide dots split
// exactly like '.', so "a" U+3002 "b" gives {"a","b"}.
std::vector<std::string> split_labels(std::string_view domain) {
    std::vector<std::string> labels(1);
    size_t i = 0;
    while (i < domain.size()) {
        if (domain[i] == '.') {
            labels.emplace_back();
            ++i;
            continue;
        }
        bool wide = false;
        for (auto dot : WIDE_DOTS) {
            if (domain.substr(i, dot.size()) == dot) {
                labels.emplace_back();
                i += dot.size();
                wide = true;
                break;
            }
        }
        if (!wide) labels.back() += domain[i++];
    }
    return labels;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A parsed host: its kind and its serialized text, which is empty for HostKind::Empty.
struct HostValue {
    HostKind kind;
    std::string text;
};

// §3.5 opaque-host parser.
tl::expected<HostValue, std::string> parse_opaque_host(std::string_view input) {
    // Refuses the forbidden host characters but allows '%'. Only C0 controls and non-ASCII bytes
    // are then escaped, so the host keeps its case and other punctuation. Empty input yields
    // HostKind::Empty.
    for (unsigned char c : input) {
        if (is_forbidden_host_code_point(c)) return tl::unexpected<std::string>("invalid domain character");
    }
    std::string out;
    append_encoded(out, input, EncodeSet::C0Control);
    return HostValue{out.empty() ? HostKind::Empty : HostKind::Opaque, out};
}

// §3.5 host parser.
tl::expected<HostValue, std::string> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        // Bracketed text is always IPv6 and is stored in its canonical serialized form, e.g.
        // "[0:0::1]" becomes "[::1]".
        if (input.back() != ']' || input.size() < 2) return tl::unexpected<std::string>("invalid IPv6 address");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return tl::unexpected(address.error());
        return HostValue{HostKind::Ipv6, serialize_ipv6(*address)};
    }
    // Hosts of non-special schemes are kept opaque: there is no percent-decoding, IDNA or IPv4
    // recognition.
    if (is_opaque) return parse_opaque_host(input);
    // Decoding happens before IDNA, so "EX%41MPLE.com" becomes "example.com". Decoded bytes that
    // are not UTF-8 fail below.
    const std::string domain = percent_decode(input);
    if (!is_valid_utf8(domain)) return tl::unexpected<std::string>("invalid international domain name");
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return tl::unexpected(ascii.error());
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return tl::unexpected(address.error());
        return HostValue{HostKind::Ipv4, serialize_ipv4(*address)};
    }
    return HostValue{HostKind::Domain, *ascii};
}

}  // namespace

// §4.4 basic URL parser, without state override (no setters need it here).
class UrlParser final {
public:
    // Strips every byte up to 0x20 from both ends, then removes tab, LF and CR anywhere. m_p
    // indexes this cleaned copy, not the caller's text. m_base may be null.
    UrlParser(std::string_view input, const Url* base) : m_base(base) {
        // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
        size_t begin = 0;
        size_t end = input.size();
        while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
        while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
        for (char c : input.substr(begin, end - begin)) {
            if (c != '\t' && c != '\n' && c != '\r') m_input += c;
        }
    }

    tl::expected<Url, std::string> run();

private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    int at(size_t i) const { return i < m_input.size() ? static_cast<unsigned char>(m_input[i]) : END; }
    // The text after the current character; it is empty when the pointer is on or past the last
    // one.
    std::string_view remaining() const {
        return m_p + 1 < m_input.size() ? std::string_view(m_input).substr(m_p + 1) : std::string_view();
    }
    bool special() const { return is_special_scheme(m_url.m_scheme); }
    void shorten_path() {
        auto& path = m_url.m_path;
        if (m_url.m_scheme == "file" && path.size() == 1 && is_windows_drive_letter(path[0], true)) return;
        if (!path.empty()) path.pop_back();
    }
    // Needs a base. The states that call it, Relative and RelativeSlash, are reached only after a
    // base was confirmed.
    void copy_authority_from_base() {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host_kind = m_base->m_host_kind;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
    }
    // "?" starts the query and "#" the fragment, from several states alike.
    bool begin_query_or_fragment(int c, State& state) {
        if (c == '?') {
            m_url.m_query = "";
            state = State::Query;
        } else if (c == '#') {
            m_url.m_fragment = "";
            state = State::Fragment;
        } else {
            return false;
        }
        return true;
    }
    // Stores the specific parser error in m_error, which fail() then reports instead of its
    // generic reason.
    bool set_host(std::string_view text, bool opaque) {
        auto host = parse_host(text, opaque);
        if (!host) {
            m_error = host.error();
            return false;
        }
        m_url.m_host_kind = host->kind;
        m_url.m_host = std::move(host->text);
        return true;
    }

    std::string m_input;
    const Url* m_base;
    Url m_url;
    // The current index into m_input. Setting it to size_t(-1) makes the loop restart at the first
    // character.
    size_t m_p = 0;
    std::string m_error;
};

tl::expected<Url, std::string> UrlParser::run() {
    // A recorded host error takes precedence over the reason given at the call site.
    const auto fail = [this](std::string why) -> tl::expected<Url, std::string> {
        return tl::unexpected(m_error.empty() ? std::move(why) : m_error);
    };
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    // While inside "[...]", colons belong to an IPv6 host and do not start a port.
    bool inside_brackets = false;
    bool password_token_seen = false;
    // `m_p` may step back one before the first character ("decrease pointer by 1" at 0): it is
    // unsigned, so the loop's increment wraps it back to 0.
    for (m_p = 0;; ++m_p) {
        const int c = at(m_p);
        switch (state) {
        case State::SchemeStart:
            if (is_ascii_alpha(c)) {
                buffer += to_lower(static_cast<char>(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                // A non-letter first character means the input has no scheme. Stepping back makes
                // NoScheme reread that same character.
                --m_p;
            }
            break;
        case State::Scheme:
            if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                buffer += to_lower(static_cast<char>(c));
            } else if (c == ':') {
                m_url.m_scheme = std::exchange(buffer, {});
                if (m_url.m_scheme == "file") {
                    state = State::File;
                } else if (special() && m_base && m_base->m_scheme == m_url.m_scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining().starts_with('/')) {
                    state = State::PathOrAuthority;
                    ++m_p;
                } else {
                    // Anything else after the colon is an opaque path, as in "mailto:x@y".
                    m_url.m_opaque_path = "";
                    state = State::OpaquePath;
                }
            } else {
                buffer.clear();
                state = State::NoScheme;
                // A character that cannot belong to a scheme (as in "ab/c") restarts parsing at
                // index 0 as a scheme-less input.
                m_p = static_cast<size_t>(-1);
            }
            break;
        case State::NoScheme:
            // A base with an opaque path can resolve only a fragment: "#f" against "mailto:x"
            // gives "mailto:x#f".
            if (!m_base || (m_base->m_opaque_path && c != '#')) return fail("relative URL without a base");
            if (m_base->m_opaque_path && c == '#') {
                m_url.m_scheme = m_base->m_scheme;
                m_url.m_opaque_path = m_base->m_opaque_path;
                m_url.m_query = m_base->m_query;
                m_url.m_fragment = "";
                state = State::Fragment;
            } else {
                state = m_base->m_scheme != "file" ? State::Relative : State::File;
                --m_p;
            }
            break;
        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining().starts_with('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++m_p;
            } else {
                state = State::Relative;
                --m_p;
            }
            break;
        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --m_p;
            }
            break;
        case State::Relative:
            m_url.m_scheme = m_base->m_scheme;
            if (c == '/' || (special() && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                copy_authority_from_base();
                m_url.m_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                if (!begin_query_or_fragment(c, state) && c != END) {
                    m_url.m_query.reset();
                    shorten_path();
                    state = State::Path;
                    --m_p;
                }
            }
            break;
        case State::RelativeSlash:
            // For special schemes a backslash counts as a slash: "/x" keeps the base authority,
            // while "//h2/x" or "\\\\h2" starts a new one.
            if (special() && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                copy_authority_from_base();
                state = State::Path;
                --m_p;
            }
            break;
        case State::SpecialAuthoritySlashes:
            // Special schemes enter the authority even without slashes, so "http:example.com" has
            // the host example.com.
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && remaining().starts_with('/'))
                ++m_p;
            else
                --m_p;
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --m_p;
            }
            break;
        case State::Authority:
            if (c == '@') {
                if (at_sign_seen) buffer = "%40" + buffer;
                at_sign_seen = true;
                for (char b : buffer) {
                    // Only the first ':' separates username from password; later ones are escaped,
                    // so "u:p:q@h" gives password "p%3Aq".
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? m_url.m_password : m_url.m_username, std::string_view(&b, 1),
                                   EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return fail("empty host");
                // Rewinds over the whole buffer and the current character so the Host state
                // rereads the authority after the credentials. For "h:80/" at '/', m_p drops by 5
                // and the increment lands back on 'h'.
                m_p -= buffer.size() + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return fail("empty host");
                if (!set_host(buffer, !special())) return fail("invalid host");
                buffer.clear();
                state = State::Port;
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --m_p;
                if (special() && buffer.empty()) return fail("empty host");
                if (!set_host(buffer, !special())) return fail("invalid host");
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;
        case State::Port:
            if (is_ascii_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    // Leading zeros are allowed ("0443" is 443); the value must fit 16 bits.
                    const size_t first = std::min(buffer.find_first_not_of('0'), buffer.size());
                    // More than five significant digits is refused before summing, so port stays
                    // below 100000 and the 65535 check covers the rest.
                    if (buffer.size() - first > 5) return fail("invalid port number");
                    unsigned port = 0;
                    for (char d : std::string_view(buffer).substr(first)) port = port * 10 + (d - '0');
                    if (port > 65535) return fail("invalid port number");
                    if (default_port(m_url.m_scheme) == port)
                        m_url.m_port.reset();
                    else
                        m_url.m_port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --m_p;
            } else {
                return fail("invalid port number");
            }
            break;
        case State::File:
            m_url.m_scheme = "file";
            m_url.m_host_kind = HostKind::Empty;
            m_url.m_host.clear();
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (m_base && m_base->m_scheme == "file") {
                m_url.m_host_kind = m_base->m_host_kind;
                m_url.m_host = m_base->m_host;
                m_url.m_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                // Resolving against a file base inherits its host, path and query. A path that
                // starts with a drive letter replaces the whole base path; any other path replaces
                // only the last segment.
                if (!begin_query_or_fragment(c, state) && c != END) {
                    m_url.m_query.reset();
                    if (!starts_with_windows_drive_letter(std::string_view(m_input).substr(m_p)))
                        shorten_path();
                    else
                        m_url.m_path.clear();
                    state = State::Path;
                    --m_p;
                }
            } else {
                state = State::Path;
                --m_p;
            }
            break;
        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (m_base && m_base->m_scheme == "file") {
                    m_url.m_host_kind = m_base->m_host_kind;
                    m_url.m_host = m_base->m_host;
                    if (!starts_with_windows_drive_letter(std::string_view(m_input).substr(m_p)) &&
                        !m_base->m_path.empty() && is_windows_drive_letter(m_base->m_path[0], true)) {
                        m_url.m_path.push_back(m_base->m_path[0]);
                    }
                }
                state = State::Path;
                --m_p;
            }
            break;
        case State::FileHost:
            if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                --m_p;
                if (is_windows_drive_letter(buffer)) {
                    // The drive letter quirk: the buffer is kept and becomes the first path segment.
                    state = State::Path;
                } else if (buffer.empty()) {
                    m_url.m_host_kind = HostKind::Empty;
                    m_url.m_host.clear();
                    state = State::PathStart;
                } else {
                    if (!set_host(buffer, !special())) return fail("invalid host");
                    if (m_url.m_host == "localhost") {
                        m_url.m_host_kind = HostKind::Empty;
                        m_url.m_host.clear();
                    }
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::PathStart:
            if (special()) {
                state = State::Path;
                if (c != '/' && c != '\\') --m_p;
            } else if (!begin_query_or_fragment(c, state) && c != END) {
                state = State::Path;
                if (c != '/') --m_p;
            }
            break;
        case State::Path:
            if (c == END || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special() && c == '\\');
                if (is_double_dot(buffer)) {
                    shorten_path();
                    if (!slash) m_url.m_path.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    m_url.m_path.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    // The first segment of a file path, "C|", is normalized to "C:".
                    if (m_url.m_scheme == "file" && m_url.m_path.empty() && is_windows_drive_letter(buffer)) {
                        buffer[1] = ':';
                    }
                    m_url.m_path.push_back(buffer);
                }
                buffer.clear();
                // Returns false for '/' and END. The state then stays Path, and END ends the loop
                // after this step.
                begin_query_or_fragment(c, state);
            } else {
                // Each input byte is escaped separately with the Path set, so multi-byte
                // characters become several escapes.
                append_encoded(buffer, std::string_view(m_input).substr(m_p, 1), EncodeSet::Path);
            }
            break;
        case State::OpaquePath:
            if (!begin_query_or_fragment(c, state) && c != END) {
                // Only controls and non-ASCII bytes are escaped, so "mailto:a b" keeps its space.
                append_encoded(*m_url.m_opaque_path, std::string_view(m_input).substr(m_p, 1), EncodeSet::C0Control);
            }
            break;
        case State::Query:
            if (c == '#' || c == END) {
                // The whole query is escaped at once when it ends. Special schemes also escape the
                // apostrophe.
                append_encoded(*m_url.m_query, buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                buffer.clear();
                if (c == '#') {
                    m_url.m_fragment = "";
                    state = State::Fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Fragment:
            if (c != END)
                append_encoded(*m_url.m_fragment, std::string_view(m_input).substr(m_p, 1), EncodeSet::Fragment);
            break;
        }
        // Done once a state has handled the end of input without stepping back.
        if (m_p != static_cast<size_t>(-1) && m_p >= m_input.size()) break;
    }
    return std::move(m_url);
}

tl::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
    // Rejecting invalid UTF-8 up front lets the parser and domain_to_ascii assume well-formed
    // text.
    if (!is_valid_utf8(input)) return tl::unexpected<std::string>("invalid UTF-8");
    return UrlParser(input, base).run();
}

bool Url::is_special() const { return is_special_scheme(m_scheme); }

std::optional<std::string_view> Url::host() const {
    // An empty host (HostKind::Empty) yields an empty view, which is distinct from no host at all.
    if (m_host_kind == HostKind::None) return std::nullopt;
    return std::string_view(m_host);
}

std::optional<std::string_view> Url::domain() const {
    // Opaque hosts count as domains; IPv4, IPv6 and empty hosts give nullopt.
    if (m_host_kind == HostKind::Domain || m_host_kind == HostKind::Opaque) return std::string_view(m_host);
    return std::nullopt;
}

std::string Url::path() const {
    // An opaque path is returned verbatim. Otherwise each segment gets a leading '/', and an empty
    // segment list gives "".
    if (m_opaque_path) return *m_opaque_path;
    std::string out;
    for (const auto& segment : m_path) out += "/" + segment;
    return out;
}

std::string Url::href() const {
    std::string out = m_scheme + ":";
    if (m_host_kind != HostKind::None) {
        out += "//";
        // The '@' section appears only when there are credentials, and ':' only when the password
        // is non-empty.
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) out += ":" + m_password;
            out += "@";
        }
        out += m_host;
        if (m_port) out += ":" + std::to_string(*m_port);
    } else if (!m_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
        // Keeps "web+demo:/.//not-a-host/" from reading back as a URL with a host.
        out += "/.";
    }
    out += path();
    if (m_query) out += "?" + *m_query;
    if (m_fragment) out += "#" + *m_fragment;
    return out;
}

std::string Url::redacted() const {
    Url copy = *this;
    copy.m_username.clear();
    copy.m_password.clear();
    return copy.href();
}

// A missing query gives no pairs, the same as an empty one.
QueryPairs Url::query_pairs() const { return m_query ? parse_form_urlencoded(*m_query) : QueryPairs{}; }

void Url::set_query_pairs(const QueryPairs& pairs) {
    // An empty list removes the query, so href prints no '?'.
    if (pairs.empty())
        m_query.reset();
    else
        m_query = serialize_form_urlencoded(pairs);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    // "file" and non-special schemes have no default port.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded; "%zz" and a trailing '%' stay literal.
        // The decoded bytes may be invalid UTF-8.
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

QueryPairs parse_form_urlencoded(std::string_view text) {
    QueryPairs pairs;
    for (const auto& sequence : split_any(text, "&")) {
        // Empty sequences are skipped, so "a=1&&b" yields ("a","1") and ("b",""). A missing '='
        // means an empty value.
        if (sequence.empty()) continue;
        const size_t eq = sequence.find('=');
        std::string name = sequence.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : sequence.substr(eq + 1);
        // '+' becomes a space before decoding, so "%2B" survives as a literal '+': "q=a+b%2Bc"
        // yields the value "a b+c".
        std::replace(name.begin(), name.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        pairs.emplace_back(utf8_lossy(percent_decode(name)), utf8_lossy(percent_decode(value)));
    }
    return pairs;
}

std::string serialize_form_urlencoded(const QueryPairs& pairs) {
    std::string out;
    const auto encode = [&out](std::string_view text) {
        for (unsigned char c : text) {
            // Spaces become '+' and the Form set escapes the rest: ("q","a b&c") gives
            // "q=a+b%26c". Empty pairs still produce "=".
            if (c == ' ')
                out += '+';
            else if (in_set(c, EncodeSet::Form))
                percent_encode_byte(out, c);
            else
                out += static_cast<char>(c);
        }
    };
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        encode(name);
        out += '=';
        encode(value);
    }
    return out;
}

// §3.3 domain to ASCII with beStrict false: UTS #46 ToASCII (non-transitional, CheckHyphens off),
// done label by label so that ASCII labels keep the browser's lax hyphen rules; libidn2 maps and
// checks the labels that are not plain ASCII, and "xn--" labels so that bad punycode fails.
tl::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
    const auto fail = tl::unexpected<std::string>("invalid international domain name");
    std::string result;
    bool first = true;
    for (const auto& label : split_labels(domain)) {
        if (!first) result += '.';
        first = false;
        // Plain ASCII labels are only lowercased, so "ExAmple" becomes "example" and "-a-"
        // survives unchanged.
        const std::string lower = is_ascii(label) ? ascii_lower(label) : std::string();
        if (is_ascii(label) && !lower.starts_with("xn--")) {
            result += lower;
            continue;
        }
        char* out = nullptr;
        const int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        // The buffer that libidn2 allocated is released through idn2_free on every return path,
        // including failure.
        std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
        if (rc != IDN2_OK || !out) return fail;
        result += ascii_lower(out);
    }
    // An empty domain fails. The character check runs on the final ASCII result, so IDNA output is
    // checked too.
    if (result.empty()) return fail;
    for (unsigned char c : result) {
        if (is_forbidden_domain_code_point(c)) return tl::unexpected<std::string>("invalid domain character");
    }
    return result;
}

// §3.5 IPv4 parser.
tl::expected<std::uint32_t, std::string> parse_ipv4(std::string_view text) {
    const auto fail = tl::unexpected<std::string>("invalid IPv4 address");
    std::vector<std::string> parts = split_any(text, ".");
    // One trailing dot is allowed, so "1.2.3.4." has four parts.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail;
    std::vector<std::uint64_t> numbers;
    for (const auto& part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        // Every number but the last must fit in one byte.
        if (numbers[i] > 255) return fail;
    }
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail;
    std::uint64_t ipv4 = numbers.back();
    // Earlier numbers fill the high bytes: the first is shifted by 24, the second by 16, the third
    // by 8.
    for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
    // Dotted decimal, most significant byte first.
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace varnhold::utils
