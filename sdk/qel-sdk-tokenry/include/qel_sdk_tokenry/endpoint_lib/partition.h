#pragma once

// The partition table of the endpoint library: which partition a region belongs to, and that
// partition's DNS suffixes, FIPS and dual-stack support and implicit global region. The table is a
// JSON document (built in, or a file named by WRENFOLD_CLIENT_SDK_CUSTOM_PARTITION) read once per
// client kind and process, then shared read-only. Every generated client uses this one code with
// its own process-wide table.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "qel_sdk_tokenry/endpoint_lib/diagnostic.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/tracing.h"

namespace re2 {
class RE2;
}

namespace qel_sdk_tokenry::endpoint_lib::partition {

namespace fmt = qel_wrenfold_types::fmt;
namespace error = qel_wrenfold_types::error;

/** The environment variable that names a partition document replacing the built-in one. */
inline constexpr std::string_view CUSTOM_PARTITION_ENV = "WRENFOLD_CLIENT_SDK_CUSTOM_PARTITION";

/** The id of the partition that takes every region no list or pattern claims. */
inline constexpr std::string_view DEFAULT_PARTITION_ID = "qel";

/** A partition's values, all present. */
struct PartitionOutput {
    std::string name;
    std::string dns_suffix;
    std::string dual_stack_dns_suffix;
    bool supports_fips = false;
    bool supports_dual_stack = false;
    std::string implicit_global_region;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The same six values, each unset or replacing the partition's own (for one listed region). */
struct PartitionOutputOverride {
    std::optional<std::string> name;
    std::optional<std::string> dns_suffix;
    std::optional<std::string> dual_stack_dns_suffix;
    std::optional<bool> supports_fips;
    std::optional<bool> supports_dual_stack;
    std::optional<std::string> implicit_global_region;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** Exact (byte for byte) lookup of region ids, also by view. */
struct RegionHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using RegionMap = std::unordered_map<std::string, PartitionOutputOverride, RegionHash, std::equal_to<>>;

/** One partition of the table. */
struct PartitionMetadata {
    std::string id;
    /** Compiled once; RE2 matching is safe from several threads at once. */
    std::shared_ptr<const re2::RE2> region_regex;
    RegionMap regions;
    PartitionOutput outputs;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The answer of a lookup: views into the table, which lives as long as its resolver. */
struct Partition {
    std::string_view name;
    std::string_view dns_suffix;
    std::string_view dual_stack_dns_suffix;
    bool supports_fips = false;
    bool supports_dual_stack = false;
    std::string_view implicit_global_region;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/**
 * Why a partition table could not be had: the custom file could not be read, the document was
 * rejected by the reader, or a partition lacks a required member. The display text is the fixed
 * text; the cause (I/O error, reader error, missing member) is the source.
 */
class PartitionTableError final : public error::Error {
public:
    enum class Kind : std::uint8_t { UnreadableFile, InvalidDocument, IncompletePartition };

    static PartitionTableError unreadable_file(std::string cause);
    static PartitionTableError invalid_document(error::BoxError cause);
    /** `message` is the builder's text; `cause` the missing member's text, if any. */
    static PartitionTableError incomplete_partition(std::string message, std::optional<std::string> cause = {});

    Kind kind() const noexcept { return m_kind; }
    /** The reader's error of an InvalidDocument failure. */
    template <class E>
    const E* cause_as() const noexcept {
        return dynamic_cast<const E*>(m_source.get());
    }

    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const error::Error* source() const noexcept override { return m_source.get(); }

private:
    PartitionTableError(Kind kind, std::string message, std::shared_ptr<const error::Error> source)
        : m_kind(kind), m_message(std::move(message)), m_source(std::move(source)) {}

    Kind m_kind;
    std::string m_message;
    // Shared so that a failed one-time load can hand the same error to every later caller.
    std::shared_ptr<const error::Error> m_source;
};

class PartitionResolver final {
public:
    /** Reads a partitions document; the partitions keep the document's order. */
    static tl::expected<PartitionResolver, PartitionTableError> new_from_json(std::string_view document);

    /**
     * The partition of `region`: a listed region first (in any partition), then the first pattern
     * that matches, then the partition "qel". Reports "no QEL partition!" and returns none when
     * none applies.
     */
    std::optional<Partition> resolve_partition(std::string_view region, DiagnosticCollector& collector) const;

    const std::vector<PartitionMetadata>& partitions() const noexcept { return m_partitions; }

    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    explicit PartitionResolver(std::vector<PartitionMetadata> partitions) : m_partitions(std::move(partitions)) {}
    std::vector<PartitionMetadata> m_partitions;
};

/** The built-in partitions document (compact JSON). */
std::string_view builtin_partitions_document() noexcept;

/**
 * Builds a table the way a client's first use does: from the file that `custom_path` names when
 * it is given (an empty path included), from the built-in document otherwise. Emits the event
 * "loading default partitions" or "loading custom partitions located at <path>" at `site` (a
 * debug-level call site under the client's own log target).
 */
tl::expected<PartitionResolver, PartitionTableError> load_partition_resolver(
    qel_wrenfold_types::tracing::CallSite& site, const std::optional<std::string>& custom_path);

/** The value of CUSTOM_PARTITION_ENV when it is set and valid UTF-8. */
std::optional<std::string> custom_partition_path_from_env();

/**
 * One client kind's process-wide table: built on first use from the environment, exactly once
 * (concurrent first users wait), then only read. A failed build stays failed: every later caller
 * gets the same error, never another table.
 */
class PartitionTableInstance final {
public:
    /** `log_target` names the client's endpoint library, e.g. "qel_sdk_tokenry::endpoint_lib". */
    explicit PartitionTableInstance(std::string_view log_target) noexcept
        : m_loading_site(qel_wrenfold_types::tracing::Level::Debug, log_target, __FILE__, __LINE__) {}
    PartitionTableInstance(const PartitionTableInstance&) = delete;
    PartitionTableInstance& operator=(const PartitionTableInstance&) = delete;

    tl::expected<std::shared_ptr<const PartitionResolver>, PartitionTableError> get();

    std::string_view log_target() const noexcept { return m_loading_site.metadata().target; }

private:
    // One call site per client kind, so each table's loading event carries its own target.
    qel_wrenfold_types::tracing::CallSite m_loading_site;
    std::once_flag m_once;
    std::shared_ptr<const PartitionResolver> m_table;
    std::optional<PartitionTableError> m_error;
};

}  // namespace qel_sdk_tokenry::endpoint_lib::partition
