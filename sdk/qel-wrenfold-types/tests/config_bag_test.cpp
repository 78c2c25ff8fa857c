/*
 * Tests a configuration store keyed by type. A Layer keeps one entry per type, and a second put
 * replaces the first. A ConfigBag stacks frozen layers under a mutable head named
 * interceptor_state and answers lookups from the head, then from the newest layer to the oldest.
 * Each type picks Set or Append storage through STORAGE_MODE, and an explicit unset hides older
 * values. CloneableLayer copies its entries, and FrozenLayer lets several bags share one layer by
 * reference count.
 */
#include "qel_wrenfold_types/config_bag.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel_wrenfold_types/timeout.h"

namespace qel_wrenfold_types::config_bag {
namespace {

// Declares no STORAGE_MODE; the Set(...) renderings below show such types are stored in Set mode,
// one value per layer.
struct Region {
    std::string name;
    friend bool operator==(const Region&, const Region&) = default;
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("Region").field(name).finish(); }
};

struct Feature {
    // Append mode makes store_append gather items, which load returns as a list of references
    // instead of one pointer.
    static constexpr StorageMode STORAGE_MODE = StorageMode::Append;
    std::string name;
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str(name); }
};

// Counts live instances, to see that a replaced entry is released.
struct Tracked {
    // The use_count of this pointer shows whether a layer still holds a replaced Tracked.
    std::shared_ptr<int> token;
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("Tracked"); }
};

// Flattens a loaded Feature list into names so that orderings compare as plain vectors.
std::vector<std::string> names(const std::vector<std::reference_wrapper<const Feature>>& items) {
    std::vector<std::string> out;
    for (const Feature& item : items) out.push_back(item.name);
    return out;
}

TEST(ConfigBag, FreshBagAnswersNothing) {
    const ConfigBag bag = ConfigBag::base();
    // An absent Set-mode type loads as a null pointer; an absent Append-mode type loads as an
    // empty list.
    EXPECT_EQ(bag.load<Region>(), nullptr);
    EXPECT_TRUE(bag.load<Feature>().empty());
    // base() starts with a head layer named interceptor_state and an empty tail.
    EXPECT_EQ(fmt::debug_string(bag.head()), "Layer { name: \"interceptor_state\", items: [] }");
    EXPECT_TRUE(bag.tail().empty());
}

TEST(ConfigBag, LookupTakesTheNewestLayerFirst) {
    ConfigBag bag = ConfigBag::base();
    Layer oldest("client");
    oldest.store_put(Region{"eu-west-1"});
    Layer newer("operation");
    newer.store_put(Region{"us-east-2"});
    // push_layer moves the layer into the tail; each later push outranks the earlier ones.
    bag.push_layer(std::move(oldest));
    ASSERT_NE(bag.load<Region>(), nullptr);
    EXPECT_EQ(bag.load<Region>()->name, "eu-west-1");

    bag.push_layer(std::move(newer));
    EXPECT_EQ(bag.load<Region>()->name, "us-east-2");

    // The head hides every frozen layer.
    bag.store_put(Region{"ap-south-1"});
    EXPECT_EQ(bag.load<Region>()->name, "ap-south-1");
    // store_put on the bag writes to the head, so the tail still holds 2 layers.
    EXPECT_EQ(bag.tail().size(), 2u);
}

TEST(ConfigBag, ExplicitUnsetHidesOlderValues) {
    ConfigBag bag = ConfigBag::base();
    Layer older("client");
    older.store_put(Region{"eu-west-1"});
    bag.push_layer(std::move(older));

    Layer newer("override");
    // Passing nullopt records an ExplicitlyUnset marker for the type instead of leaving no entry,
    // which is why the rendering names Region.
    newer.store_or_unset<Region>(std::nullopt);
    EXPECT_EQ(newer.load<Region>(), nullptr);
    const std::string rendering = fmt::debug_string(newer);
    EXPECT_NE(rendering.find("TypeErasedBox[!Clone]:ExplicitlyUnset(\""), std::string::npos) << rendering;
    EXPECT_NE(rendering.find("Region\")"), std::string::npos) << rendering;
    bag.push_layer(std::move(newer));

    // The newer layer's unset hides eu-west-1 in the older layer.
    EXPECT_EQ(bag.load<Region>(), nullptr);
    // An unset does not stop a value stored in a newer layer.
    bag.interceptor_state().store_or_unset(std::optional<Region>(Region{"us-west-2"}));
    EXPECT_EQ(bag.load<Region>()->name, "us-west-2");
}

TEST(ConfigBag, StorePutTwiceKeepsTheSecondAndReleasesTheFirst) {
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    Layer layer("l");
    layer.store_put(Tracked{first});
    // A count of 2 means the local pointer plus the copy held by the layer; after the replacement
    // it drops back to 1.
    EXPECT_EQ(first.use_count(), 2);
    layer.store_put(Tracked{second});
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(layer.load<Tracked>()->token, second);
    EXPECT_EQ(layer.size(), 1u);
    EXPECT_EQ(fmt::debug_string(layer), "Layer { name: \"l\", items: [TypeErasedBox[!Clone]:Set(Tracked)] }");
}

TEST(ConfigBag, AppendGathersNewestLayerFirstAndLastAppendedFirst) {
    ConfigBag bag = ConfigBag::base();
    Layer tail("features");
    tail.store_append(Feature{"c"});
    bag.push_layer(std::move(tail));
    bag.store_append(Feature{"a"}).store_append(Feature{"b"});
    // Head items come first with the last appended first (b, a), then the older layer's items (c).
    EXPECT_EQ(names(bag.load<Feature>()), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(ConfigBag, AppendStopsAtAnExplicitUnset) {
    ConfigBag bag = ConfigBag::base();
    Layer oldest("oldest");
    oldest.store_append(Feature{"x"});
    bag.push_layer(std::move(oldest));
    Layer unset("unset");
    unset.unset<Feature>();
    bag.push_layer(std::move(unset));
    bag.store_append(Feature{"a"}).store_append(Feature{"b"});
    // The unset layer cuts off x in the oldest layer, leaving only the head's items.
    EXPECT_EQ(names(bag.load<Feature>()), (std::vector<std::string>{"b", "a"}));

    // Appending to a layer whose entry is an unset leaves exactly that one item in it.
    Layer layer("l");
    layer.store_append(Feature{"old"});
    layer.unset<Feature>();
    EXPECT_EQ(layer.load<Feature>(), nullptr);
    // Appending after an unset starts a fresh list rather than reviving "old".
    layer.store_append(Feature{"only"});
    ASSERT_NE(layer.load<Feature>(), nullptr);
    ASSERT_EQ(layer.load<Feature>()->size(), 1u);
    EXPECT_EQ(layer.load<Feature>()->front().name, "only");
}

TEST(ConfigBag, EntriesWalkHeadThenNewestToOldestSkippingLayersWithoutTheType) {
    ConfigBag bag = ConfigBag::base();
    Layer a("a");
    a.store_put(Region{"1"});
    Layer b("b");  // empty: skipped
    Layer c("c");
    c.unset<Region>();
    Layer d("d");
    // Feature{"other"}.name is a std::string, so layer d holds only a std::string entry.
    d.store_put(Feature{"other"}.name);  // a std::string entry: no Region
    bag.push_layer(std::move(a)).push_layer(std::move(b)).push_layer(std::move(c)).push_layer(std::move(d));
    bag.store_put(Region{"head"});
    std::vector<std::string> seen;
    for (const auto& entry : bag.entries<Region>()) {
        seen.push_back(entry.is_set() ? entry.value()->name : "unset");
    }
    // Layers b and d hold no Region entry and are skipped, while c's unset is reported as an
    // entry.
    EXPECT_EQ(seen, (std::vector<std::string>{"head", "unset", "1"}));
}

TEST(ConfigBag, SharedLayersAreSharedNotCopied) {
    Layer layer("client");
    layer.store_put(Region{"eu-west-1"});
    const FrozenLayer frozen = std::move(layer).freeze();
    ConfigBag one = ConfigBag::base();
    ConfigBag two = ConfigBag::base();
    one.push_shared_layer(frozen);
    two.push_shared_layer(frozen);
    // 3 counts the local frozen handle plus one for each bag.
    EXPECT_EQ(frozen.use_count(), 3);
    EXPECT_TRUE(one.tail()[0].same_layer(two.tail()[0]));
    // The same address shows that both bags read the single stored Region.
    EXPECT_EQ(&one.load<Region>()->name, &two.load<Region>()->name);
    EXPECT_EQ(fmt::debug_string(frozen),
              "FrozenLayer(Layer { name: \"client\", items: [TypeErasedBox[!Clone]:Set(Region(\"eu-west-1\"))] })");
}

TEST(ConfigBag, MergeTypesLoadThroughTheirFold) {
    ConfigBag bag = ConfigBag::base();
    // For this type load returns a value rather than a pointer: with nothing stored it equals
    // disabled(), and after a store it equals the stored config.
    EXPECT_EQ(bag.load<timeout::TimeoutConfig>(), timeout::TimeoutConfig::disabled());
    timeout::TimeoutConfig config;
    config.connect_timeout = timeout::TimeoutSetting::set(std::chrono::seconds(3));
    bag.store_put(config);
    EXPECT_EQ(bag.load<timeout::TimeoutConfig>(), config);
    ASSERT_NE(bag.load_newest<timeout::TimeoutConfig>(), nullptr);
}

TEST(ConfigBag, RenamedLayerKeepsItsEntries) {
    Layer layer("builder");
    layer.store_put(Region{"r"});
    // with_name moves the entries into a layer that carries the new name.
    Layer renamed = Layer::with_name(std::move(layer), "Config");
    EXPECT_EQ(renamed.name(), "Config");
    EXPECT_EQ(renamed.load<Region>()->name, "r");
}

TEST(ConfigBag, GetMutEditsTheEffectiveValueInTheHeadOnly) {
    ConfigBag bag = ConfigBag::base();
    EXPECT_EQ(bag.get_mut<Region>(), nullptr);  // nothing holds it

    Layer oldest("client");
    oldest.store_put(Region{"eu-west-1"});
    Layer newer("operation");
    newer.store_put(Region{"us-east-2"});
    bag.push_layer(std::move(oldest));
    bag.push_layer(std::move(newer));

    // The copy is of the value a lookup answers (the newest), and changing it leaves the frozen layers.
    Region* region = bag.get_mut<Region>();
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->name, "us-east-2");
    region->name = "changed";
    EXPECT_EQ(bag.load<Region>()->name, "changed");
    EXPECT_EQ(bag.tail()[0]->load<Region>()->name, "eu-west-1");
    EXPECT_EQ(bag.tail()[1]->load<Region>()->name, "us-east-2");
    // Later calls reach the head's copy.
    EXPECT_EQ(bag.get_mut<Region>(), region);

    // An explicit unset in the head, or in the newest layer that has the type, gives nothing.
    ConfigBag unset_head = ConfigBag::base();
    Layer held("client");
    held.store_put(Region{"eu-west-1"});
    unset_head.push_layer(std::move(held));
    // unset on the bag puts an unset marker into the head.
    unset_head.unset<Region>();
    EXPECT_EQ(unset_head.get_mut<Region>(), nullptr);

    ConfigBag unset_newer = ConfigBag::base();
    Layer set_old("client");
    set_old.store_put(Region{"eu-west-1"});
    Layer unset_new("operation");
    unset_new.unset<Region>();
    unset_newer.push_layer(std::move(set_old));
    unset_newer.push_layer(std::move(unset_new));
    EXPECT_EQ(unset_newer.get_mut<Region>(), nullptr);
    // A get_mut that finds nothing adds no entry to the head.
    EXPECT_EQ(unset_newer.head().entry_of<Region>(), nullptr);
}

TEST(CloneableLayer, CopyIsEqualAndIndependent) {
    CloneableLayer layer("builder");
    layer.store_put(Region{"eu-west-1"});
    layer.store_append(Feature{"f"});
    // An unset counts as an entry, so the copy holds 3: Region, the Feature list, and the
    // std::string unset.
    layer.unset<std::string>();
    CloneableLayer copy = layer.clone();
    EXPECT_EQ(fmt::debug_string(copy.layer().size()), "3");
    EXPECT_EQ(copy.load<Region>()->name, "eu-west-1");
    copy.store_put(Region{"changed"});
    EXPECT_EQ(layer.load<Region>()->name, "eu-west-1");
    EXPECT_EQ(copy.load<Region>()->name, "changed");
    EXPECT_EQ(copy.load<Feature>()->size(), 1u);
    EXPECT_EQ(fmt::debug_string(CloneableLayer("x").clone()), "CloneableLayer(Layer { name: \"x\", items: [] })");
    // A copy can itself be copied and frozen into a bag.
    ConfigBag bag = ConfigBag::base();
    // Clones the moved copy, renames it, freezes it, and pushes it as a shared layer, all in one
    // chain.
    bag.push_shared_layer(std::move(copy).clone().with_name("Config").freeze());
    EXPECT_EQ(bag.load<Region>()->name, "changed");
    EXPECT_EQ(bag.tail()[0]->name(), "Config");
}

TEST(CloneableLayerDeathTest, EntryWithoutCloneFunctionStopsTheCopy) {
    CloneableLayer layer("builder");
    layer.store_put(Region{"eu-west-1"});
    // put_directly inserts a box built without a clone function, bypassing the store methods, so
    // clone stops with a fatal error.
    layer.put_directly<Tracked>(TypeErasedBox::make(StoredValue<Tracked>::set(Tracked{})));
    EXPECT_EXIT((void)layer.clone(), testing::ExitedWithCode(fatal::FATAL_EXIT_CODE),
                "only cloneable types can be inserted");
}

TEST(ConfigBagDeathTest, EntryOfTheWrongTypeIsABrokenInvariant) {
    ConfigBag bag = ConfigBag::base();
    // Stores a std::string under the Region key; load checks the entry's type and exits on the
    // mismatch.
    bag.interceptor_state().put_directly<Region>(TypeErasedBox::make(std::string("not a region")));
    EXPECT_EXIT((void)bag.load<Region>(), testing::ExitedWithCode(fatal::FATAL_EXIT_CODE), "typechecked");
}

}  // namespace
}  // namespace qel_wrenfold_types::config_bag
