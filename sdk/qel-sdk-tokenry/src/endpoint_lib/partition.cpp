/*
 * Reads a partition table from JSON into a PartitionResolver and maps a region name to a
 * partition's outputs. A one-token look-ahead reader feeds small readers for the document, the
 * partition list, each partition, its region map and its outputs; unknown keys are skipped, and a
 * builder refuses any partition missing a required field. Every failure becomes a
 * PartitionTableError, whose display text is its fixed message and whose source holds the detail.
 * PartitionTableInstance::get loads the table once, from the file named by the environment
 * variable or else the built-in document, and keeps the resolver or the error for later calls.
 */
#include "qel_sdk_tokenry/endpoint_lib/partition.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <re2/re2.h>

#include "qel_wrenfold_json/deserialize.h"
#include "qel_wrenfold_types/tracing.h"
#include "qel_wrenfold_types/utf8.h"

namespace qel_sdk_tokenry::endpoint_lib::partition {

namespace json = qel_wrenfold_json::deserialize;
using json::DeserializeError;
using json::JsonToken;
using json::TokenResult;
using Kind = JsonToken::Kind;

// ---- records --------------------------------------------------------------------------------

namespace {

// The three records with the six partition values print alike under their own names.
template <class Values>
fmt::FmtResult render_values(fmt::Formatter& f, std::string_view type, const Values& v) {
    // One template serves all three types because they share these six member names; only the
    // printed struct name differs.
    return f.debug_struct(type)
        .field("name", v.name)
        .field("dns_suffix", v.dns_suffix)
        .field("dual_stack_dns_suffix", v.dual_stack_dns_suffix)
        .field("supports_fips", v.supports_fips)
        .field("supports_dual_stack", v.supports_dual_stack)
        .field("implicit_global_region", v.implicit_global_region)
        .finish();
}

}  // namespace

fmt::FmtResult PartitionOutput::render(fmt::Formatter& f) const { return render_values(f, "PartitionOutput", *this); }
fmt::FmtResult PartitionOutputOverride::render(fmt::Formatter& f) const {
    return render_values(f, "PartitionOutputOverride", *this);
}
fmt::FmtResult Partition::render(fmt::Formatter& f) const { return render_values(f, "Partition", *this); }

// The compiled regex is printed by its source pattern text; region_regex is dereferenced, so the
// metadata must hold one, which build guarantees.
fmt::FmtResult PartitionMetadata::render(fmt::Formatter& f) const {
    return f.debug_struct("PartitionMetadata")
        .field("id", id)
        .field_with("region_regex", [&](fmt::Formatter& g) { return fmt::render_value(g, region_regex->pattern()); })
        .field("regions", regions)
        .field("outputs", outputs)
        .finish();
}

fmt::FmtResult PartitionResolver::render(fmt::Formatter& f) const {
    return f.debug_struct("PartitionResolver").field("partitions", m_partitions).finish();
}

// ---- errors ---------------------------------------------------------------------------------

PartitionTableError PartitionTableError::unreadable_file(std::string cause) {
    // The message stays fixed; the operating-system text from the failed read, with its error
    // number, becomes a MessageError source.
    return PartitionTableError(Kind::UnreadableFile, "should be able to read a custom partition JSON",
                               std::make_shared<error::MessageError>(std::move(cause)));
}

PartitionTableError PartitionTableError::invalid_document(error::BoxError cause) {
    // The box is shared, and the aliasing constructor below points the source at the boxed error
    // while owning the whole box, so the box lives as long as the source.
    auto shared = std::make_shared<error::BoxError>(std::move(cause));
    // Keep the reader's error itself as the source, so callers can look at its kind and text.
    std::shared_ptr<const error::Error> source(shared, &shared->get());
    return PartitionTableError(Kind::InvalidDocument, "valid JSON", std::move(source));
}

// A source is attached only when a cause is given: build passes one for a missing output value,
// e.g. message "missing fields on outputs" with cause "missing name", but none for a missing id,
// regex or outputs object.
PartitionTableError PartitionTableError::incomplete_partition(std::string message, std::optional<std::string> cause) {
    std::shared_ptr<const error::Error> source;
    if (cause) source = std::make_shared<error::MessageError>(std::move(*cause));
    return PartitionTableError(Kind::IncompletePartition, std::move(message), std::move(source));
}

// Shows only the message; the source appears in render, not here.
fmt::FmtResult PartitionTableError::display(fmt::Formatter& f) const { return f.write_str(m_message); }

fmt::FmtResult PartitionTableError::render(fmt::Formatter& f) const {
    return f.debug_struct("PartitionTableError")
        .field("message", m_message)
        .field_with("source",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        // Prints an absent source as None and a present one as Some(...), the
                        // source rendered through its own render.
                        if (!m_source) return g.write_str("None");
                        return g.debug_tuple("Some")
                            .field_with([&](fmt::Formatter& h) { return m_source->render(h); })
                            .finish();
                    })
        .finish();
}

// ---- reading the document -------------------------------------------------------------------

namespace {

// Either half of a failed read: the reader's own error, or a partition the builder refuses.
using ReadResult = tl::expected<void, PartitionTableError>;

// Every reader failure becomes InvalidDocument, whose display text is always "valid JSON"; the
// specific text such as "invalid regex" is only in the source.
PartitionTableError reader_error(DeserializeError e) { return PartitionTableError::invalid_document(std::move(e)); }
PartitionTableError reader_error(std::string_view message) {
    return reader_error(DeserializeError::custom(std::string(message)));
}

// The token reader with one token of look-ahead.
class Tokens final {
public:
    explicit Tokens(std::string_view input) : m_iter(json::json_token_iter(input)) {}

    // A peeked token is handed out once and reading then resumes from the iterator, so peek
    // followed by next yields the same token.
    TokenResult next() {
        if (m_peeked) {
            TokenResult t = std::move(*m_peeked);
            m_peeked.reset();
            return t;
        }
        return m_iter.next();
    }
    // The reference stays valid only until the next call to next, which moves the token out.
    const TokenResult& peek() {
        if (!m_peeked) m_peeked.emplace(m_iter.next());
        return *m_peeked;
    }

private:
    json::JsonTokenIterator m_iter;
    std::optional<TokenResult> m_peeked;
};

// False for a tokenizer error and for end of input, so callers can test the kind without checking
// those first.
bool is(const TokenResult& t, Kind kind) { return t && *t && (*t)->kind() == kind; }

// The "found: ..." error of a token that is neither a key nor the end of the object.
PartitionTableError unexpected_member(const std::optional<JsonToken>& token) {
    return reader_error("expected object key or end object, found: " + fmt::debug_string(token));
}

// Turns a key or string token into an owned std::string, reporting a failed unescape as a reader
// error.
tl::expected<std::string, PartitionTableError> unescaped(const JsonToken& token) {
    auto text = token.text().to_unescaped();
    if (!text) return tl::unexpected(reader_error(DeserializeError::unescape_failed(std::move(text.error()))));
    return std::move(*text).into_owned();
}

// A JSON null yields an empty optional, which clears a value set earlier in the same object; end
// of input or any other kind is refused.
tl::expected<std::optional<std::string>, PartitionTableError> expect_string_or_null(TokenResult token) {
    if (!token) return tl::unexpected(reader_error(std::move(token.error())));
    if (*token && (*token)->kind() == Kind::ValueNull) return std::optional<std::string>();
    if (*token && (*token)->kind() == Kind::ValueString) {
        auto text = unescaped(**token);
        if (!text) return tl::unexpected(std::move(text.error()));
        return std::optional<std::string>(std::move(*text));
    }
    return tl::unexpected(reader_error("expected ValueString or ValueNull"));
}

tl::expected<std::optional<bool>, PartitionTableError> expect_bool_or_null(TokenResult token) {
    if (!token) return tl::unexpected(reader_error(std::move(token.error())));
    if (*token && (*token)->kind() == Kind::ValueNull) return std::optional<bool>();
    if (*token && (*token)->kind() == Kind::ValueBool) return std::optional<bool>((*token)->bool_value());
    return tl::unexpected(reader_error("expected ValueBool or ValueNull"));
}

// A skipped value may nest this many containers.
constexpr std::size_t MAX_SKIP_DEPTH = 512;

// Consumes exactly one value. A scalar at depth 0 returns at once; containers count depth up and
// down. Trace for {"a":[1,2]}: StartObject 1, key ignored, StartArray 2, two scalars skipped,
// EndArray 1, EndObject 0, return.
ReadResult skip_value(Tokens& tokens) {
    std::size_t depth = 0;
    for (;;) {
        TokenResult token = tokens.next();
        if (!token) return tl::unexpected(reader_error(std::move(token.error())));
        // Input ending before or inside the value is refused.
        if (!*token) return tl::unexpected(reader_error("expected value"));
        switch ((*token)->kind()) {
        case Kind::StartArray:
        case Kind::StartObject:
            // 512 open containers are allowed; the 513th nested opening is refused rather than
            // counted.
            if (depth == MAX_SKIP_DEPTH) {
                return tl::unexpected(reader_error("exceeded max recursion depth while skipping value"));
            }
            ++depth;
            break;
        case Kind::EndArray:
        case Kind::EndObject:
            // The tokenizer pairs containers, so an end never comes at depth 0 inside a value.
            if (--depth == 0) return {};
            break;
        case Kind::ObjectKey: break;
        default:
            if (depth == 0) return {};
            break;
        }
    }
}

// Consumes one token and refuses it unless it has the given kind; end of input also gets the given
// message.
ReadResult expect_start(Tokens& tokens, Kind kind, std::string_view message) {
    TokenResult token = tokens.next();
    if (!token) return tl::unexpected(reader_error(std::move(token.error())));
    if (!is(token, kind)) return tl::unexpected(reader_error(message));
    return {};
}

// Reads one object's members: `on_key` for each key (the value still to come), until its end.
template <class OnKey>
ReadResult read_members(Tokens& tokens, OnKey&& on_key) {
    // Each on_key call must consume exactly its key's value, or the following token is misread as
    // the next key. Keys are not checked for repeats: a repeated key simply runs on_key again and
    // the later value wins.
    for (;;) {
        TokenResult token = tokens.next();
        if (!token) return tl::unexpected(reader_error(std::move(token.error())));
        if (is(token, Kind::EndObject)) return {};
        if (!is(token, Kind::ObjectKey)) return tl::unexpected(unexpected_member(*token));
        auto key = unescaped(**token);
        if (!key) return tl::unexpected(std::move(key.error()));
        if (auto r = on_key(*key); !r) return r;
    }
}

// Every value starts empty and stays empty if its key is absent; a region entry such as
// {"description":...} is read here too, its unknown key skipped, giving an all-empty override.
tl::expected<PartitionOutputOverride, PartitionTableError> deserialize_outputs(Tokens& tokens) {
    if (auto r = expect_start(tokens, Kind::StartObject, "expected start object"); !r) return tl::unexpected(r.error());
    PartitionOutputOverride out;
    auto text_member = [&](std::optional<std::string>& field) -> ReadResult {
        auto value = expect_string_or_null(tokens.next());
        if (!value) return tl::unexpected(std::move(value.error()));
        field = std::move(*value);
        return {};
    };
    auto flag_member = [&](std::optional<bool>& field) -> ReadResult {
        auto value = expect_bool_or_null(tokens.next());
        if (!value) return tl::unexpected(std::move(value.error()));
        field = *value;
        return {};
    };
    auto read = read_members(tokens, [&](const std::string& key) -> ReadResult {
        if (key == "name") return text_member(out.name);
        if (key == "dnsSuffix") return text_member(out.dns_suffix);
        if (key == "dualStackDnsSuffix") return text_member(out.dual_stack_dns_suffix);
        if (key == "supportsFIPS") return flag_member(out.supports_fips);
        if (key == "supportsDualStack") return flag_member(out.supports_dual_stack);
        if (key == "implicitGlobalRegion") return text_member(out.implicit_global_region);
        return skip_value(tokens);
    });
    if (!read) return tl::unexpected(std::move(read.error()));
    return out;
}

// Each key is a region name whose value is read as an outputs object; a repeated region keeps its
// last value through insert_or_assign.
tl::expected<RegionMap, PartitionTableError> deserialize_regions(Tokens& tokens) {
    if (auto r = expect_start(tokens, Kind::StartObject, "expected start object"); !r) return tl::unexpected(r.error());
    RegionMap regions;
    auto read = read_members(tokens, [&](const std::string& region) -> ReadResult {
        auto outputs = deserialize_outputs(tokens);
        if (!outputs) return tl::unexpected(std::move(outputs.error()));
        regions.insert_or_assign(region, std::move(*outputs));
        return {};
    });
    if (!read) return tl::unexpected(std::move(read.error()));
    return regions;
}

// Collects a partition's members in whatever order they appear; nothing is required until build
// runs after the object's end.
struct PartitionMetadataBuilder {
    std::optional<std::string> id;
    std::shared_ptr<const re2::RE2> region_regex;
    RegionMap regions;
    std::optional<PartitionOutputOverride> outputs;

    // Checks run in this order and the first gap wins, e.g. a partition lacking both id and
    // outputs reports "id must be defined". The regions map may be empty, but all six output
    // values must be present.
    tl::expected<PartitionMetadata, PartitionTableError> build() && {
        if (!id) return tl::unexpected(PartitionTableError::incomplete_partition("id must be defined"));
        if (!region_regex)
            return tl::unexpected(PartitionTableError::incomplete_partition("region regex must be defined"));
        if (!outputs) return tl::unexpected(PartitionTableError::incomplete_partition("outputs must be defined"));
        auto missing = [](std::string_view what) {
            return tl::unexpected(
                PartitionTableError::incomplete_partition("missing fields on outputs", std::string(what)));
        };
        PartitionOutputOverride& o = *outputs;
        if (!o.name) return missing("missing name");
        if (!o.dns_suffix) return missing("missing dnsSuffix");
        if (!o.dual_stack_dns_suffix) return missing("missing dual_stackDnsSuffix");
        if (!o.supports_fips) return missing("missing supports fips");
        if (!o.supports_dual_stack) return missing("missing supportsDualstack");
        if (!o.implicit_global_region) return missing("missing implicitGlobalRegion");
        return PartitionMetadata{
            std::move(*id), std::move(region_regex), std::move(regions),
            PartitionOutput{std::move(*o.name), std::move(*o.dns_suffix), std::move(*o.dual_stack_dns_suffix),
                            *o.supports_fips, *o.supports_dual_stack, std::move(*o.implicit_global_region)}};
    }
};

// Compiled once into a shared pointer, so copies of the metadata share one regex object.
tl::expected<std::shared_ptr<const re2::RE2>, PartitionTableError> compile_region_regex(const std::string& pattern) {
    RE2::Options options;
    // The engine's own message is dropped: the document is refused with "invalid regex" alone.
    options.set_log_errors(false);
    auto regex = std::make_shared<const re2::RE2>(pattern, options);
    if (!regex->ok()) return tl::unexpected(reader_error("invalid regex"));
    return regex;
}

tl::expected<PartitionMetadata, PartitionTableError> deserialize_partition(Tokens& tokens) {
    if (auto r = expect_start(tokens, Kind::StartObject, "expected start object"); !r) return tl::unexpected(r.error());
    PartitionMetadataBuilder builder;
    auto read = read_members(tokens, [&](const std::string& key) -> ReadResult {
        if (key == "id") {
            auto id = expect_string_or_null(tokens.next());
            if (!id) return tl::unexpected(std::move(id.error()));
            builder.id = std::move(*id);
            return {};
        }
        if (key == "regionRegex") {
            auto pattern = expect_string_or_null(tokens.next());
            if (!pattern) return tl::unexpected(std::move(pattern.error()));
            // Cleared first so that a null pattern, even after a valid one, leaves no regex and
            // build refuses the partition.
            builder.region_regex.reset();
            if (*pattern) {
                auto regex = compile_region_regex(**pattern);
                if (!regex) return tl::unexpected(std::move(regex.error()));
                builder.region_regex = std::move(*regex);
            }
            return {};
        }
        if (key == "regions") {
            auto regions = deserialize_regions(tokens);
            if (!regions) return tl::unexpected(std::move(regions.error()));
            builder.regions = std::move(*regions);
            return {};
        }
        if (key == "outputs") {
            auto outputs = deserialize_outputs(tokens);
            if (!outputs) return tl::unexpected(std::move(outputs.error()));
            builder.outputs = std::move(*outputs);
            return {};
        }
        return skip_value(tokens);
    });
    if (!read) return tl::unexpected(std::move(read.error()));
    return std::move(builder).build();
}

// Peeks to tell the array's end from the next partition, since deserialize_partition itself
// demands StartObject. An empty array yields an empty list, which new_from_json accepts; every
// resolve_partition call then reports "no QEL partition!".
tl::expected<std::vector<PartitionMetadata>, PartitionTableError> deserialize_partitions(Tokens& tokens) {
    if (auto r = expect_start(tokens, Kind::StartArray, "expected start array"); !r) return tl::unexpected(r.error());
    std::vector<PartitionMetadata> partitions;
    for (;;) {
        // An error or end of input here is not EndArray, so it reaches deserialize_partition,
        // whose expect_start reports it.
        const TokenResult& ahead = tokens.peek();
        if (is(ahead, Kind::EndArray)) {
            (void)tokens.next();
            return partitions;
        }
        auto partition = deserialize_partition(tokens);
        if (!partition) return tl::unexpected(std::move(partition.error()));
        partitions.push_back(std::move(*partition));
    }
}

}  // namespace

// The top level must be an object; keys other than "partitions", such as "version", are skipped,
// and a repeated "partitions" key replaces the earlier list.
tl::expected<PartitionResolver, PartitionTableError> PartitionResolver::new_from_json(std::string_view document) {
    Tokens tokens(document);
    if (auto r = expect_start(tokens, Kind::StartObject, "expected StartObject"); !r) return tl::unexpected(r.error());
    std::optional<std::vector<PartitionMetadata>> partitions;
    auto read = read_members(tokens, [&](const std::string& key) -> ReadResult {
        if (key == "partitions") {
            auto list = deserialize_partitions(tokens);
            if (!list) return tl::unexpected(std::move(list.error()));
            partitions = std::move(*list);
            return {};
        }
        return skip_value(tokens);
    });
    if (!read) return tl::unexpected(std::move(read.error()));
    // Trailing data is refused before the missing list is: a second document is never half read.
    TokenResult after = tokens.next();
    // A further token and a tokenizer error after the object's end both get this same message.
    if (!after || *after) return tl::unexpected(reader_error("found more JSON tokens after completing parsing"));
    if (!partitions) return tl::unexpected(reader_error("did not find partitions array"));
    return PartitionResolver(std::move(*partitions));
}

// Three passes in order: exact region names across all partitions, then each partition's pattern
// in order, then the partition whose id is DEFAULT_PARTITION_ID; only if all fail is an error
// reported and nullopt returned.
std::optional<Partition> PartitionResolver::resolve_partition(std::string_view region,
                                                              DiagnosticCollector& collector) const {
    // Builds the result from the partition's outputs, letting each value the region entry sets
    // replace its counterpart; with o null every value comes from the partition.
    auto make = [](const PartitionMetadata& p, const PartitionOutputOverride* o) {
        const PartitionOutput& out = p.outputs;
        auto text = [&](const std::optional<std::string>* over, const std::string& own) -> std::string_view {
            return (o && over->has_value()) ? std::string_view(**over) : std::string_view(own);
        };
        Partition result;
        result.name = text(o ? &o->name : nullptr, out.name);
        result.dns_suffix = text(o ? &o->dns_suffix : nullptr, out.dns_suffix);
        result.dual_stack_dns_suffix = text(o ? &o->dual_stack_dns_suffix : nullptr, out.dual_stack_dns_suffix);
        result.supports_fips = (o && o->supports_fips) ? *o->supports_fips : out.supports_fips;
        result.supports_dual_stack = (o && o->supports_dual_stack) ? *o->supports_dual_stack : out.supports_dual_stack;
        result.implicit_global_region = text(o ? &o->implicit_global_region : nullptr, out.implicit_global_region);
        return result;
    };
    // A listed region beats every pattern, also the pattern of an earlier partition.
    for (const PartitionMetadata& p : m_partitions) {
        if (p.regions.empty()) continue;
        if (auto it = p.regions.find(region); it != p.regions.end()) return make(p, &it->second);
    }
    // Wraps the region's bytes without copying, for RE2.
    const re2::StringPiece text(region.data(), region.size());
    for (const PartitionMetadata& p : m_partitions) {
        // PartialMatch finds the pattern anywhere in the text, so whole-name matching depends on
        // the pattern's own ^ and $ anchors, as the built-in patterns have.
        if (RE2::PartialMatch(text, *p.region_regex)) return make(p, nullptr);
    }
    for (const PartitionMetadata& p : m_partitions) {
        if (p.id == DEFAULT_PARTITION_ID) return make(p, nullptr);
    }
    collector.report_error("no QEL partition!");
    return std::nullopt;
}

// ---- loading --------------------------------------------------------------------------------

namespace {

// Reads the whole file as bytes and refuses text that is not valid UTF-8. When opening fails and
// errno is still 0, ENOENT is assumed, so the message always carries an error number.
tl::expected<std::string, std::string> read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno != 0 ? errno : ENOENT;
        return tl::unexpected(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return tl::unexpected(std::string("read failed"));
    if (!qel_wrenfold_types::utf8::is_valid(text))
        return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace

// An unset variable and a value that is not valid UTF-8 are both treated as no custom path, so the
// built-in table is used.
std::optional<std::string> custom_partition_path_from_env() {
    const char* value = std::getenv(std::string(CUSTOM_PARTITION_ENV).c_str());
    if (value == nullptr || !qel_wrenfold_types::utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

// The tracing site is checked before each dispatch so the message string is built only when
// tracing is on.
tl::expected<PartitionResolver, PartitionTableError> load_partition_resolver(
    qel_wrenfold_types::tracing::CallSite& site, const std::optional<std::string>& custom_path) {
    namespace tracing = qel_wrenfold_types::tracing;
    if (!custom_path) {
        if (site.enabled()) tracing::dispatch(site, "loading default partitions", {});
        return PartitionResolver::new_from_json(builtin_partitions_document());
    }
    if (site.enabled()) tracing::dispatch(site, "loading custom partitions located at " + *custom_path, {});
    // Cleared so read_text_file sees errno from this open alone, not a stale value from an earlier
    // call.
    errno = 0;
    auto text = read_text_file(*custom_path);
    if (!text) return tl::unexpected(PartitionTableError::unreadable_file(std::move(text.error())));
    return PartitionResolver::new_from_json(*text);
}

// The first call loads the table under std::call_once, reading the environment variable only then;
// concurrent first callers wait for that one load. Every later call returns the same shared
// resolver, or a copy of the stored error, with no retry.
tl::expected<std::shared_ptr<const PartitionResolver>, PartitionTableError> PartitionTableInstance::get() {
    std::call_once(m_once, [this] {
        auto table = load_partition_resolver(m_loading_site, custom_partition_path_from_env());
        if (table) {
            m_table = std::make_shared<const PartitionResolver>(std::move(*table));
        } else {
            m_error.emplace(std::move(table.error()));
        }
    });
    if (m_error) return tl::unexpected(*m_error);
    return m_table;
}

}  // namespace qel_sdk_tokenry::endpoint_lib::partition
