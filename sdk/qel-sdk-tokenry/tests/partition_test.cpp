/*
 * Tests the partition resolver that maps a region name to a partition's outputs. The built-in
 * table is checked for its invariants and for where sample regions land. Hand-built JSON documents
 * pin down the lookup order: a region listed by a partition comes first, then the first pattern
 * that matches, then the default "qel" partition. Other documents fix the reader's and builder's
 * error texts and what input they tolerate. Loading is covered both from a file path and through
 * `PartitionTableInstance`, which reads the environment variable once and keeps that first result,
 * success or failure.
 */
#include "qel_sdk_tokenry/endpoint_lib/partition.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "qel_wrenfold_json/deserialize.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/tracing.h"

namespace {

namespace partition = qel_sdk_tokenry::endpoint_lib::partition;
namespace tracing = qel_wrenfold_types::tracing;
using partition::PartitionResolver;
using partition::PartitionTableError;
using qel_sdk_tokenry::endpoint_lib::DiagnosticCollector;
using qel_wrenfold_json::deserialize::DeserializeError;

// Parses the built-in partitions document. If it is refused, the whole error chain is reported as
// a non-fatal test failure.
PartitionResolver builtin() {
    auto table = PartitionResolver::new_from_json(partition::builtin_partitions_document());
    if (!table) ADD_FAILURE() << qel_wrenfold_types::error::ErrorChainDisplay(table.error()).to_string();
    return std::move(*table);
}

// One complete partition object with the given id, pattern, regions and outputs overrides.
std::string partition_json(const std::string& id, const std::string& regex, const std::string& regions = "{}",
                           const std::string& extra_outputs = "") {
    // Every output is derived from the id. For "second" this gives name "second", dnsSuffix
    // "second.example", dualStackDnsSuffix "ds.second.example" and implicitGlobalRegion
    // "g-second-1". `extra_outputs` is spliced in just before the closing braces, so it must start
    // with a comma, and a key it repeats replaces the earlier one. `regex` goes into a JSON string
    // unescaped, so callers write `\\` to get one backslash.
    return R"({"id":")" + id + R"(","regionRegex":")" + regex + R"(","regions":)" + regions +
           R"(,"outputs":{"name":")" + id + R"(","dnsSuffix":")" + id + R"(.example","dualStackDnsSuffix":"ds.)" + id +
           R"(.example","supportsFIPS":true,"supportsDualStack":true,"implicitGlobalRegion":"g-)" + id + R"(-1")" +
           extra_outputs + "}}";
}

std::string document(const std::vector<std::string>& partitions) {
    // Joins the partition objects with commas, without a leading one. An empty vector gives an
    // empty "partitions" array, which the reader accepts.
    std::string out = R"({"version":"1.1","partitions":[)";
    for (std::size_t i = 0; i < partitions.size(); ++i) out += (i ? "," : "") + partitions[i];
    return out + "]}";
}

TEST(BuiltinPartitions, TheTableKeepsItsInvariants) {
    const PartitionResolver table = builtin();
    const auto& partitions = table.partitions();
    ASSERT_FALSE(partitions.empty());
    EXPECT_EQ(partitions.front().id, "qel");

    std::set<std::string> ids;
    // The first partition stands for the commercial one, since its id was just asserted to be
    // "qel".
    const partition::PartitionMetadata* commercial = &partitions.front();
    const partition::PartitionMetadata* government = nullptr;
    for (const auto& p : partitions) {
        EXPECT_TRUE(ids.insert(p.id).second) << "duplicate id " << p.id;
        EXPECT_TRUE(p.region_regex->ok()) << p.id;
        const std::string& pattern = p.region_regex->pattern();
        // Both anchors are required so that a built-in pattern cannot match only part of a longer
        // region. Unanchored patterns are searched anywhere in the region, as
        // `PatternsAreSearchedAndTheFirstMatchWins` shows.
        EXPECT_TRUE(pattern.starts_with("^") && pattern.ends_with("$")) << pattern;
        EXPECT_TRUE(p.outputs.supports_fips) << p.id;
        EXPECT_TRUE(p.outputs.supports_dual_stack) << p.id;
        EXPECT_EQ(p.outputs.name, p.id);
        if (p.id == "qel-gov") government = &p;
        for (const auto& [region, outputs] : p.regions) {
            // Built-in region entries only describe; they override nothing.
            EXPECT_FALSE(outputs.name || outputs.dns_suffix || outputs.dual_stack_dns_suffix || outputs.supports_fips ||
                         outputs.supports_dual_stack || outputs.implicit_global_region)
                << region;
            // The "<id>-global" entry is exempt, because it need not fit the partition's regional
            // pattern.
            if (region == p.id + "-global") continue;
            EXPECT_TRUE(RE2::FullMatch(region, *p.region_regex)) << region << " against " << pattern;
        }
        // The region each partition's endpoints are signed for belongs to it.
        DiagnosticCollector collector;
        // Resolving a partition's own implicit global region must return that same partition's
        // name.
        auto own = table.resolve_partition(p.outputs.implicit_global_region, collector);
        ASSERT_TRUE(own.has_value());
        EXPECT_EQ(own->name, p.outputs.name);
    }
    ASSERT_NE(government, nullptr);
    // The rules write the government domain in: it must be the suffix of both partitions.
    EXPECT_EQ(government->outputs.dns_suffix, commercial->outputs.dns_suffix);
}

TEST(BuiltinPartitions, RegionsOfEveryPartitionAndUnknownOnesResolve) {
    const PartitionResolver table = builtin();
    // "NA-EAST-1" falls to the default partition, which shows that both list and pattern matching
    // are case sensitive.
    const std::pair<const char*, const char*> cases[] = {
        {"na-east-1", "qel"},
        {"eu-west-9", "qel"},
        {"qel-global", "qel"},
        {"jp-east-1", "qel-jp"},
        {"jp-north-3", "qel-jp"},
        {"qel-jp-global", "qel-jp"},
        {"eusc-de-east-1", "qel-eusc"},
        {"eusc-fr-south-2", "qel-eusc"},
        {"iso-east-1", "qel-iso"},
        {"iso-north-7", "qel-iso"},
        {"isob-west-2", "qel-iso-b"},
        {"eu-isoe-west-1", "qel-iso-e"},
        {"eu-isoe-north-4", "qel-iso-e"},
        {"na-isof-south-1", "qel-iso-f"},
        {"na-isof-west-2", "qel-iso-f"},
        {"na-gov-west-1", "qel-gov"},
        {"na-gov-central-7", "qel-gov"},
        {"qel-gov-global", "qel-gov"},
        // No list holds these and no pattern matches them: the default partition.
        {"mars-base-1", "qel"},
        {"NA-EAST-1", "qel"},
        {"x", "qel"},
    };
    for (const auto& [region, expected] : cases) {
        DiagnosticCollector collector;
        auto p = table.resolve_partition(region, collector);
        ASSERT_TRUE(p.has_value()) << region;
        EXPECT_EQ(p->name, expected) << region;
        // Falling back to the default partition records no diagnostic error.
        EXPECT_EQ(collector.last_error_text(), std::nullopt);
    }
}

// "a-1" matches qel's pattern `^a\-\d+$`, yet the explicit entry in "second"'s regions wins. That
// entry's override replaces only dnsSuffix; the other fields come from "second"'s own outputs.
TEST(PartitionLookup, ListedRegionsBeatPatternsAndOverridesApplyPerField) {
    // "a-1" matches the first partition's pattern but the second lists it, with its own suffix.
    auto table = PartitionResolver::new_from_json(document({
        partition_json("qel", R"(^a\\-\\d+$)"),
        partition_json("second", R"(^b\\-\\d+$)",
                       R"({"a-1":{"dnsSuffix":"override.example","description":"x"},"b-2":{}})"),
    }));
    // The unknown "description" member in a region entry is accepted and has no effect on the
    // outputs.
    ASSERT_TRUE(table);
    DiagnosticCollector collector;

    auto listed = table->resolve_partition("a-1", collector);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->name, "second");
    EXPECT_EQ(listed->dns_suffix, "override.example");
    EXPECT_EQ(listed->dual_stack_dns_suffix, "ds.second.example");
    EXPECT_EQ(listed->implicit_global_region, "g-second-1");

    // Other regions of the partition keep its own values.
    auto other = table->resolve_partition("b-7", collector);
    // "b-7" appears in no list, so it resolves through "second"'s pattern and gets no override.
    ASSERT_TRUE(other);
    EXPECT_EQ(other->name, "second");
    EXPECT_EQ(other->dns_suffix, "second.example");

    auto by_pattern = table->resolve_partition("a-2", collector);
    // "a-2" is not listed anywhere, so the first matching pattern, qel's, decides.
    ASSERT_TRUE(by_pattern);
    EXPECT_EQ(by_pattern->name, "qel");
    EXPECT_EQ(collector.last_error_text(), std::nullopt);
}

// The pattern "east" matches inside "far-east-9", and "first" comes before qel, so it wins. "west"
// matches only qel's `^.*$`.
TEST(PartitionLookup, PatternsAreSearchedAndTheFirstMatchWins) {
    // Unanchored patterns match anywhere in the region; the earlier partition wins a tie.
    auto table = PartitionResolver::new_from_json(document({
        partition_json("first", "east"),
        partition_json("qel", "^.*$"),
    }));
    ASSERT_TRUE(table);
    DiagnosticCollector collector;
    EXPECT_EQ(table->resolve_partition("far-east-9", collector)->name, "first");
    EXPECT_EQ(table->resolve_partition("west", collector)->name, "qel");
}

TEST(PartitionLookup, WithoutTheDefaultPartitionAnUnknownRegionHasNone) {
    // One document lacks a "qel" partition and the other has no partitions at all. In both, an
    // unknown region gets no partition, and the collector holds the text "no QEL partition!".
    for (const std::string& doc : {document({partition_json("other", R"(^o\\-\\d+$)")}), document({})}) {
        auto table = PartitionResolver::new_from_json(doc);
        ASSERT_TRUE(table) << doc;
        DiagnosticCollector collector;
        EXPECT_FALSE(table->resolve_partition("zz-1", collector).has_value());
        EXPECT_EQ(collector.last_error_text(), std::optional<std::string>("no QEL partition!"));
    }
}

// "text: cause" of an error and its source.
std::string chain(const qel_wrenfold_types::error::Error& e) {
    // Appends only the immediate source, so the result has at most two parts separated by ": ".
    std::string out = qel_wrenfold_types::error::display_string(e);
    if (const auto* source = e.source()) out += ": " + qel_wrenfold_types::error::display_string(*source);
    return out;
}

// The reader's own message (a DeserializeError), or the builder's chain for incomplete partitions.
std::string failure_text(const std::string& doc) {
    // Sentinel strings let one table compare accepted documents, missing causes and tokenizer
    // failures alongside real messages. Only reader errors of kind `Custom` are compared by their
    // text.
    auto table = PartitionResolver::new_from_json(doc);
    if (table) return "<accepted>";
    const PartitionTableError& e = table.error();
    if (e.kind() == PartitionTableError::Kind::InvalidDocument) {
        const auto* reader = e.cause_as<DeserializeError>();
        if (reader == nullptr) return "<no reader error>";
        if (reader->kind() != DeserializeError::Kind::Custom) return "<tokenizer error>";
        return reader->text();
    }
    return chain(e);
}

// Depth 3 gives "[[[]]]". Depth 512 is accepted, while 513 exceeds the skipping limit.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PartitionReader, MalformedDocumentsAreRefusedWithTheirTexts) {
    // A minimal valid partition. Several cases append trailing text to a document built from it.
    const std::string ok = partition_json("qel", "^q$");
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "expected StartObject"},
        {"", "expected StartObject"},
        {"{}", "did not find partitions array"},
        {R"({"version":"1.1"})", "did not find partitions array"},
        {document({ok}) + "{}", "found more JSON tokens after completing parsing"},
        {document({ok}) + "x", "found more JSON tokens after completing parsing"},
        {R"({"partitions":{}})", "expected start array"},
        {R"({"partitions":["qel"]})", "expected start object"},
        {R"({"partitions":[)", "<tokenizer error>"},
        {R"({"partitions":[{"regions":[]}]})", "expected start object"},
        {R"({"partitions":[{"outputs":5}]})", "expected start object"},
        {document({partition_json("qel", "^q$", "{}", R"(,"supportsFIPS":"true")")}),
         "expected ValueBool or ValueNull"},
        {document({partition_json("qel", "^q$", "{}", R"(,"name":5)")}), "expected ValueString or ValueNull"},
        {R"({"partitions":[{"id":true}]})", "expected ValueString or ValueNull"},
        {document({partition_json("qel", "(")}), "invalid regex"},
        {R"({"partitions":[],"skipped":)" + nested_arrays(513) + "}",
         "exceeded max recursion depth while skipping value"},
        {R"({"partitions":[],"skipped":[1,)", "<tokenizer error>"},
        // incomplete partitions: the builder's texts, in its order
        {R"({"partitions":[{}]})", "id must be defined"},
        {R"({"partitions":[{"id":"qel","regionRegex":null}]})", "region regex must be defined"},
        {R"({"partitions":[{"id":"qel","regionRegex":"^q$"}]})", "outputs must be defined"},
        {R"({"partitions":[{"id":"qel","regionRegex":"^q$","outputs":{}}]})",
         "missing fields on outputs: missing name"},
        {R"({"partitions":[{"id":"qel","regionRegex":"^q$","outputs":{"name":"n"}}]})",
         "missing fields on outputs: missing dnsSuffix"},
        {R"({"partitions":[{"id":"qel","regionRegex":"^q$","outputs":{"name":"n","dnsSuffix":"d"}}]})",
         "missing fields on outputs: missing dual_stackDnsSuffix"},
        {R"({"partitions":[{"id":"qel","regionRegex":"^q$","outputs":{"name":"n","dnsSuffix":"d","dualStackDnsSuffix":"s"}}]})",
         "missing fields on outputs: missing supports fips"},
        {R"({"partitions":[{"id":"qel","regionRegex":"^q$","outputs":{"name":"n","dnsSuffix":"d","dualStackDnsSuffix":"s",)"
         R"("supportsFIPS":true}}]})",
         "missing fields on outputs: missing supportsDualstack"},
        {R"({"partitions":[{"id":"qel","regionRegex":"^q$","outputs":{"name":"n","dnsSuffix":"d","dualStackDnsSuffix":"s",)"
         R"("supportsFIPS":true,"supportsDualStack":false}}]})",
         "missing fields on outputs: missing implicitGlobalRegion"},
        // a later null replaces an earlier value
        {document({partition_json("qel", "^q$", "{}", R"(,"name":null)")}), "missing fields on outputs: missing name"},
    };
    // `EXPECT_EQ` lets every case report its result instead of stopping at the first mismatch.
    for (const auto& [doc, expected] : cases) EXPECT_EQ(failure_text(doc), expected) << doc;
}

// Each document here must be accepted. The two cases that replace values are checked in detail
// below.
TEST(PartitionReader, ToleratesWhatTheFormatAllows) {
    const std::string ok = partition_json("qel", "^q$");
    const std::string cases[] = {
        document({ok}) + " \n\t ",
        R"({"partitions":[],"skipped":)" + nested_arrays(512) + "}",
        R"({"skipped":{"a":[{"b":null}],"c":"x"},"partitions":[)" + ok + "]}",
        // a later "partitions" member replaces the earlier list
        R"({"partitions":[)" + partition_json("first", "^f$") + R"(],"partitions":[)" + ok + "]}",
        // escaped keys and values are read unescaped
        R"({"partitions":[{"\u0069d":"qel","regionRegex":"^q$","outputs":{"name":"n\u0061me","dnsSuffix":"d",)"
        R"("dualStackDnsSuffix":"s","supportsFIPS":true,"supportsDualStack":true,"implicitGlobalRegion":"g"}}]})",
    };
    for (const std::string& doc : cases) {
        auto table = PartitionResolver::new_from_json(doc);
        EXPECT_TRUE(table) << doc << ": "
                           << (table ? "" : qel_wrenfold_types::error::ErrorChainDisplay(table.error()).to_string());
    }
    // cases[3] repeats "partitions". Only the second list, holding "qel", survives, so the table
    // has one partition.
    auto replaced = PartitionResolver::new_from_json(cases[3]);
    ASSERT_TRUE(replaced);
    ASSERT_EQ(replaced->partitions().size(), 1u);
    EXPECT_EQ(replaced->partitions()[0].id, "qel");
    auto escaped = PartitionResolver::new_from_json(cases[4]);
    ASSERT_TRUE(escaped);
    ASSERT_EQ(escaped->partitions().size(), 1u);
    EXPECT_EQ(escaped->partitions()[0].id, "qel");
    EXPECT_EQ(escaped->partitions()[0].outputs.name, "name");
}

// ---- loading from the environment -------------------------------------------------------------

class TempDir {
public:
    // `mkdtemp` rewrites the XXXXXX in place, so it needs the string's writable buffer. The
    // created name is then read back from `templ`.
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "partition-test-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
        m_path = templ;
    }
    // Removes the directory and everything written into it.
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string write(const std::string& name, const std::string& content) const {
        const auto path = m_path / name;
        // The temporary stream truncates any existing file and is flushed and closed at the end of
        // the statement, so the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

private:
    std::filesystem::path m_path;
};

class EnvGuard {
public:
    // A null value unsets the variable. The destructor unsets it whatever it held before.
    explicit EnvGuard(const char* value) {
        if (value) {
            setenv(NAME, value, 1);
        } else {
            unsetenv(NAME);
        }
    }
    ~EnvGuard() { unsetenv(NAME); }
    static constexpr const char* NAME = "WRENFOLD_CLIENT_SDK_CUSTOM_PARTITION";
};

// One static call site serves every loading test. Its target string is the one that the captured
// debug events report.
tracing::CallSite& loading_site() {
    static tracing::CallSite site(tracing::Level::Debug, "test_client::endpoint_lib", __FILE__, __LINE__);
    return site;
}

TEST(PartitionLoading, WithoutACustomFileTheBuiltinTableIsLoaded) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber scoped(capture);
    // `std::nullopt` means no custom path, so the built-in table is loaded and exactly one debug
    // event is logged.
    auto table = partition::load_partition_resolver(loading_site(), std::nullopt);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->partitions().size(), builtin().partitions().size());
    EXPECT_EQ(table->partitions().front().id, "qel");
    const auto events = capture->events_at(tracing::Level::Debug);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "test_client::endpoint_lib");
    EXPECT_EQ(events[0].message, "loading default partitions");
}

TEST(PartitionLoading, ACustomFileReplacesTheBuiltinTableEntirely) {
    TempDir dir;
    const std::string path = dir.write("partitions.json", document({partition_json("only", "^o$")}));
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber scoped(capture);
    // The custom table replaces the built-in one rather than extending it. The log message names
    // the path.
    auto table = partition::load_partition_resolver(loading_site(), path);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->partitions().size(), 1u);
    EXPECT_EQ(table->partitions()[0].id, "only");
    EXPECT_EQ(capture->count_containing("loading custom partitions located at " + path), 1u);
}

TEST(PartitionLoading, UnreadableOrRejectedFilesAreErrorsNotFallbacks) {
    TempDir dir;
    // Appending ".missing" to a real file's path gives a path whose directory exists but whose
    // file does not.
    const std::string missing = dir.write("present.json", "{}") + ".missing";
    const std::string not_utf8 = dir.write("latin1.json", "{\"partitions\":[],\"x\":\"\xe9\"}");
    const std::string broken = dir.write("broken.json", "{\"partitions\":{}}");
    const std::string incomplete = dir.write("incomplete.json", R"({"partitions":[{"id":"qel"}]})");
    // An empty path, a missing file and non-UTF-8 content all fail with the same read error. A
    // structural error shows the text "valid JSON", and an incomplete partition shows the
    // builder's text.
    const std::pair<std::string, std::string> cases[] = {
        {"", "should be able to read a custom partition JSON"},
        {missing, "should be able to read a custom partition JSON"},
        {not_utf8, "should be able to read a custom partition JSON"},
        {broken, "valid JSON"},
        {incomplete, "region regex must be defined"},
    };
    for (const auto& [path, expected] : cases) {
        auto table = partition::load_partition_resolver(loading_site(), path);
        ASSERT_FALSE(table) << path;
        EXPECT_EQ(qel_wrenfold_types::error::display_string(table.error()), expected) << path;
    }
}

TEST(PartitionTableInstance, IsBuiltOnceForConcurrentFirstUsers) {
    // With the variable unset, `get()` loads the built-in table.
    EnvGuard env(nullptr);
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber scoped(capture);
    partition::PartitionTableInstance instance("once_client::endpoint_lib");

    std::vector<const PartitionResolver*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Four threads race on the first `get()`. All must receive the same resolver pointer, and
        // only one "loading default partitions" event may be logged.
        threads.emplace_back([&, i] {
            auto table = instance.get();
            if (table) seen[i] = table->get();
        });
    }
    for (auto& t : threads) t.join();
    for (const PartitionResolver* p : seen) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, seen[0]);
    }
    EXPECT_EQ(capture->count_containing("loading default partitions"), 1u);
    // The event's target is the name given to the instance, not the static `loading_site` target.
    EXPECT_EQ(capture->events_at(tracing::Level::Debug)[0].target, "once_client::endpoint_lib");
}

TEST(PartitionTableInstance, AFailedLoadStaysFailedAfterTheFileIsMended) {
    TempDir dir;
    const std::string path = dir.write("custom.json", R"({"partitions":[{"id":"qel"}]})");
    EnvGuard env(path.c_str());
    partition::PartitionTableInstance instance("failing_client::endpoint_lib");
    // The file lacks a regionRegex, so the first load fails as an incomplete partition.
    auto first = instance.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), PartitionTableError::Kind::IncompletePartition);

    dir.write("custom.json", document({partition_json("qel", "^q$")}));
    // The same instance returns the stored failure without reading the mended file again.
    auto second = instance.get();
    ASSERT_FALSE(second);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(second.error()), "region regex must be defined");

    // Another instance (another client kind) reads the mended file.
    partition::PartitionTableInstance other("other_client::endpoint_lib");
    // A new instance loads afresh, so it sees the one-partition document.
    auto mended = other.get();
    ASSERT_TRUE(mended);
    EXPECT_EQ((*mended)->partitions().size(), 1u);
}

}  // namespace
