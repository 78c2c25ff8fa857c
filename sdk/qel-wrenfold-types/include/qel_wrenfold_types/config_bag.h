#pragma once

// The layered configuration bag: every setting, intermediate result and per-attempt state of an
// operation is stored under its type. Client configuration, plugins and identities contribute
// immutable shared layers (`FrozenLayer`); the operation writes into one mutable head layer. A lookup
// sees the newest layer first, so later layers override older ones without copying them.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/type_erasure.h"

namespace qel_wrenfold_types::config_bag {

using type_erasure::TypeErasedBox;
using type_erasure::TypeId;

/** How a storable type is stored and read back across layers. */
enum class StorageMode : std::uint8_t {
    /** One value; the newest layer that holds the type decides. */
    Replace,
    /** A list gathered from every layer, newest layer first. */
    Append,
    /** The type's own fold over every layer (`T::merge_layers(const ConfigBag&)`). */
    Merge,
};

namespace detail {

template <class T>
constexpr StorageMode member_storage_mode() {
    if constexpr (requires {
                      { T::STORAGE_MODE } -> std::convertible_to<StorageMode>;
                  }) {
        return T::STORAGE_MODE;
    } else {
        return StorageMode::Replace;
    }
}

}  // namespace detail

/**
 * The storage mode of T: a type declares it with `static constexpr StorageMode STORAGE_MODE`, or
 * (for enumerations and foreign types) by specialising this trait. Everything else is `Replace`.
 */
template <class T>
struct Storable {
    static constexpr StorageMode mode = detail::member_storage_mode<T>();
};

template <class T>
inline constexpr StorageMode storage_mode_v = Storable<T>::mode;

/** What a layer keeps for T: the value itself, or for `Append` types the list of items. */
template <class T>
using StoredType = std::conditional_t<storage_mode_v<T> == StorageMode::Append, std::vector<T>, T>;

/** The full name of a type as the compiler spells it (e.g. "qel_wrenfold_types::timeout::TimeoutConfig"). */
template <class T>
std::string_view type_name() noexcept {
    // The function's own signature names T: g++ writes "[with T = X; ...]", clang "[T = X]". The
    // signature text has static storage, so the view stays valid.
    const std::string_view signature = __PRETTY_FUNCTION__;
    const std::size_t start = signature.find("T = ") + 4;
    const std::size_t semicolon = signature.find(';', start);
    const std::size_t end = semicolon != std::string_view::npos ? semicolon : signature.rfind(']');
    return signature.substr(start, end - start);
}

/** A layer's entry: the value, or the marker that the type is explicitly absent at this layer. */
template <class U>
class StoredValue final {
public:
    static StoredValue set(U value) { return StoredValue(std::in_place_index<0>, std::move(value)); }
    static StoredValue explicitly_unset(std::string_view type_name) {
        return StoredValue(std::in_place_index<1>, Unset{type_name});
    }

    bool is_set() const noexcept { return m_inner.index() == 0; }
    const U* value() const noexcept { return std::get_if<0>(&m_inner); }
    U* value_mut() noexcept { return std::get_if<0>(&m_inner); }
    /** The type name an explicit unset records (empty for a set entry). */
    std::string_view unset_name() const noexcept {
        const Unset* unset = std::get_if<1>(&m_inner);
        return unset ? unset->name : std::string_view();
    }

    /** "Set(value)" or "ExplicitlyUnset(\"type name\")". */
    fmt::FmtResult render(fmt::Formatter& f) const {
        if (const U* v = value()) return f.debug_tuple("Set").field(*v).finish();
        return f.debug_tuple("ExplicitlyUnset").field(unset_name()).finish();
    }

private:
    struct Unset {
        std::string_view name;
    };
    template <std::size_t I, class V>
    StoredValue(std::in_place_index_t<I> index, V&& value) : m_inner(index, std::forward<V>(value)) {}

    std::variant<U, Unset> m_inner;
};

/** The hash of a layer table: the type id's second half, which is already well mixed. */
struct TypeIdHash {
    std::size_t operator()(const TypeId& id) const noexcept { return static_cast<std::size_t>(id.hash()); }
};

class FrozenLayer;
class CloneableLayer;

/** A named table of typed entries, one entry per type. */
class Layer final {
public:
    explicit Layer(std::string name) : m_name(std::move(name)) {}
    Layer(Layer&&) noexcept = default;
    Layer& operator=(Layer&&) noexcept = default;

    /** The same layer under another name. */
    static Layer with_name(Layer layer, std::string name) {
        layer.m_name = std::move(name);
        return layer;
    }

    const std::string& name() const noexcept { return m_name; }
    bool empty() const noexcept { return m_items.empty(); }
    std::size_t size() const noexcept { return m_items.size(); }

    /** Stores `Set(value)` under T, replacing (and releasing) any entry of T in this layer. */
    template <class T>
    requires(storage_mode_v<T> != StorageMode::Append) Layer& store_put(T value) {
        put_entry<T>(make_box<false>(StoredValue<T>::set(std::move(value))));
        return *this;
    }

    /** Marks T as explicitly absent at this layer, hiding every value of T in older layers. */
    template <class T>
    Layer& unset() {
        put_entry<T>(make_box<false>(StoredValue<StoredType<T>>::explicitly_unset(type_name<T>())));
        return *this;
    }

    /** `store_put` when a value is given, `unset` when not. */
    template <class T>
    requires(storage_mode_v<T> != StorageMode::Append) Layer& store_or_unset(std::optional<T> value) {
        if (value) return store_put<T>(std::move(*value));
        return unset<T>();
    }

    /** Appends an item of an `Append` type to this layer's list (an explicit unset here is replaced). */
    template <class T>
    requires(storage_mode_v<T> == StorageMode::Append) Layer& store_append(T item) {
        append_entry<T, false>(std::move(item));
        return *this;
    }

    /** Within this layer only: the value of a set entry; null when unset or absent. */
    template <class T>
    const StoredType<T>* load() const {
        const StoredValue<StoredType<T>>* entry = entry_of<T>();
        return entry ? entry->value() : nullptr;
    }

    /** This layer's entry of T, type-checked; null when there is none. */
    template <class T>
    const StoredValue<StoredType<T>>* entry_of() const {
        const auto it = m_items.find(type_erasure::type_id<T>());
        if (it == m_items.end()) return nullptr;
        const auto* entry = it->second.template downcast_ref<StoredValue<StoredType<T>>>();
        if (entry == nullptr) fatal::fatal("typechecked");
        return entry;
    }

    /** This layer's entry of T for change, type-checked; null when there is none. */
    template <class T>
    StoredValue<StoredType<T>>* entry_of_mut() {
        const auto it = m_items.find(type_erasure::type_id<T>());
        if (it == m_items.end()) return nullptr;
        auto* entry = it->second.template downcast_mut<StoredValue<StoredType<T>>>();
        if (entry == nullptr) fatal::fatal("typechecked");
        return entry;
    }

    /**
     * Stores a ready box under T's id as it stands. Low-level: the ordinary operations above keep
     * every entry of T a `StoredValue` of T; this one trusts the caller.
     */
    template <class T>
    Layer& put_directly(TypeErasedBox box) {
        put_entry<T>(std::move(box));
        return *this;
    }

    /** Moves the layer into a shared, immutable handle. */
    FrozenLayer freeze() &&;

    /** "Layer { name: \"..\", items: [..] }", items in table order. */
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Layer")
            .field("name", m_name)
            .field_with("items",
                        [&](fmt::Formatter& inner) {
                            auto list = inner.debug_list();
                            for (const auto& [id, box] : m_items) list.entry(box);
                            return list.finish();
                        })
            .finish();
    }

private:
    friend class CloneableLayer;

    template <bool Clone, class S>
    static TypeErasedBox make_box(S stored) {
        if constexpr (Clone) {
            return TypeErasedBox::new_with_clone(std::move(stored));
        } else {
            return TypeErasedBox::make(std::move(stored));
        }
    }

    template <class T>
    void put_entry(TypeErasedBox box) {
        const TypeId id = type_erasure::type_id<T>();
        auto it = m_items.find(id);
        if (it != m_items.end()) {
            it->second = std::move(box);
        } else {
            m_items.emplace(id, std::move(box));
        }
    }

    template <class T, bool Clone>
    void append_entry(T item) {
        using List = std::vector<T>;
        const TypeId id = type_erasure::type_id<T>();
        auto it = m_items.find(id);
        if (it == m_items.end()) {
            it = m_items.emplace(id, make_box<Clone>(StoredValue<List>::set(List{}))).first;
        }
        auto* entry = it->second.template downcast_mut<StoredValue<List>>();
        if (entry == nullptr) fatal::fatal("typechecked");
        if (List* list = entry->value_mut()) {
            list->push_back(std::move(item));
        } else {
            List fresh;
            fresh.push_back(std::move(item));
            it->second = make_box<Clone>(StoredValue<List>::set(std::move(fresh)));
        }
    }

    std::string m_name;
    // An empty unordered_map allocates nothing until its first entry.
    std::unordered_map<TypeId, TypeErasedBox, TypeIdHash> m_items;
};

/** A layer in a shared, immutable, atomically reference-counted handle; copies share it. */
class FrozenLayer final {
public:
    explicit FrozenLayer(Layer layer) : m_layer(std::make_shared<const Layer>(std::move(layer))) {}

    const Layer& operator*() const noexcept { return *m_layer; }
    const Layer* operator->() const noexcept { return m_layer.get(); }
    const Layer& layer() const noexcept { return *m_layer; }
    /** Whether two handles share one layer. */
    bool same_layer(const FrozenLayer& other) const noexcept { return m_layer == other.m_layer; }
    long use_count() const noexcept { return m_layer.use_count(); }

    /** "FrozenLayer(Layer { .. })" */
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("FrozenLayer").field(*m_layer).finish(); }

private:
    std::shared_ptr<const Layer> m_layer;
};

inline FrozenLayer Layer::freeze() && { return FrozenLayer(std::move(*this)); }

/** A layer whose every entry can be copied, so the whole layer can be (client configuration builders). */
class CloneableLayer final {
public:
    explicit CloneableLayer(std::string name) : m_layer(std::move(name)) {}
    CloneableLayer(CloneableLayer&&) noexcept = default;
    CloneableLayer& operator=(CloneableLayer&&) noexcept = default;

    /** An equal, independent copy. Ends the program when an entry has no clone function. */
    CloneableLayer clone() const;

    template <class T>
    requires(storage_mode_v<T> != StorageMode::Append) CloneableLayer& store_put(T value) {
        m_layer.put_entry<T>(Layer::make_box<true>(StoredValue<T>::set(std::move(value))));
        return *this;
    }
    template <class T>
    CloneableLayer& unset() {
        m_layer.put_entry<T>(Layer::make_box<true>(StoredValue<StoredType<T>>::explicitly_unset(type_name<T>())));
        return *this;
    }
    template <class T>
    requires(storage_mode_v<T> != StorageMode::Append) CloneableLayer& store_or_unset(std::optional<T> value) {
        if (value) return store_put<T>(std::move(*value));
        return unset<T>();
    }
    template <class T>
    requires(storage_mode_v<T> == StorageMode::Append) CloneableLayer& store_append(T item) {
        m_layer.append_entry<T, true>(std::move(item));
        return *this;
    }
    template <class T>
    const StoredType<T>* load() const {
        return m_layer.load<T>();
    }
    /** Low-level, as `Layer::put_directly`: the box is stored as it stands, clone function or not. */
    template <class T>
    CloneableLayer& put_directly(TypeErasedBox box) {
        m_layer.put_entry<T>(std::move(box));
        return *this;
    }

    const Layer& layer() const noexcept { return m_layer; }
    /** The same entries under another name. */
    CloneableLayer with_name(std::string name) && {
        m_layer.m_name = std::move(name);
        return std::move(*this);
    }
    FrozenLayer freeze() && { return std::move(m_layer).freeze(); }

    /** "CloneableLayer(Layer { .. })" */
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("CloneableLayer").field(m_layer).finish(); }

private:
    explicit CloneableLayer(Layer layer) : m_layer(std::move(layer)) {}
    Layer m_layer;
};

class ConfigBag;

/** The entries of T, head first, then the frozen layers from the newest to the oldest. */
template <class T>
class EntryRange final {
public:
    using Entry = StoredValue<StoredType<T>>;

    class iterator {
    public:
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using reference = const Entry&;
        using pointer = const Entry*;
        using iterator_category = std::forward_iterator_tag;

        iterator() = default;
        reference operator*() const noexcept { return *m_entry; }
        pointer operator->() const noexcept { return m_entry; }
        iterator& operator++() {
            ++m_position;
            settle();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.m_position == b.m_position; }

    private:
        friend class EntryRange;
        iterator(const ConfigBag* bag, std::size_t position) : m_bag(bag), m_position(position) { settle(); }
        void settle();

        const ConfigBag* m_bag = nullptr;
        // 0 is the head, k > 0 the k-th newest frozen layer; one past the last is the end.
        std::size_t m_position = 0;
        const Entry* m_entry = nullptr;
    };

    explicit EntryRange(const ConfigBag& bag) : m_bag(&bag) {}
    iterator begin() const { return iterator(m_bag, 0); }
    iterator end() const;

private:
    const ConfigBag* m_bag;
};

/** The per-operation bag: a mutable head layer over frozen layers, oldest first. */
class ConfigBag final {
public:
    /** An empty head named "interceptor_state" and no frozen layers. */
    static ConfigBag base() { return ConfigBag(Layer("interceptor_state")); }

    ConfigBag(ConfigBag&&) noexcept = default;
    ConfigBag& operator=(ConfigBag&&) noexcept = default;

    /** The head layer, for writing. */
    Layer& interceptor_state() noexcept { return m_head; }
    const Layer& head() const noexcept { return m_head; }
    /** The frozen layers, oldest first. */
    const std::vector<FrozenLayer>& tail() const noexcept { return m_tail; }

    template <class T>
    ConfigBag& store_put(T value) {
        m_head.store_put<T>(std::move(value));
        return *this;
    }
    template <class T>
    ConfigBag& unset() {
        m_head.unset<T>();
        return *this;
    }
    template <class T>
    ConfigBag& store_append(T item) {
        m_head.store_append<T>(std::move(item));
        return *this;
    }

    /** Freezes `layer` and adds it as the newest frozen layer. */
    ConfigBag& push_layer(Layer layer) {
        m_tail.push_back(std::move(layer).freeze());
        return *this;
    }
    /** Adds a shared layer as the newest frozen layer. */
    ConfigBag& push_shared_layer(FrozenLayer layer) {
        m_tail.push_back(std::move(layer));
        return *this;
    }

    /** The entries of T in walk order: head, then the frozen layers newest first. */
    template <class T>
    EntryRange<T> entries() const {
        return EntryRange<T>(*this);
    }

    /** The first entry's value in walk order; an explicit unset there hides every older value. */
    template <class T>
    const StoredType<T>* load_newest() const {
        for (const auto& entry : entries<T>()) return entry.value();
        return nullptr;
    }

    /**
     * Reads T by its storage mode: `Replace` gives a pointer to the value (null for none), `Append`
     * the items newest layer first (within a layer, last appended first) up to an explicit unset,
     * `Merge` the owned value of `T::merge_layers`.
     */
    template <class T>
    auto load() const {
        if constexpr (storage_mode_v<T> == StorageMode::Replace) {
            return load_newest<T>();
        } else if constexpr (storage_mode_v<T> == StorageMode::Append) {
            std::vector<std::reference_wrapper<const T>> items;
            for (const auto& entry : entries<T>()) {
                const std::vector<T>* list = entry.value();
                if (list == nullptr) break;
                for (auto it = list->rbegin(); it != list->rend(); ++it) items.emplace_back(*it);
            }
            return items;
        } else {
            return T::merge_layers(*this);
        }
    }

    /**
     * Mutable access to the value of T that `load` would answer, held in the head layer: the head's
     * own value, or else a copy of the newest frozen value put into the head first (the frozen layers
     * stay as they are). None when the newest entry of T is an explicit unset or nothing holds T.
     */
    template <class T>
    requires(storage_mode_v<T> == StorageMode::Replace) T* get_mut() {
        if (auto* own = m_head.entry_of_mut<T>()) return own->value_mut();
        const T* newest = load_newest<T>();
        if (newest == nullptr) return nullptr;
        m_head.store_put<T>(T(*newest));
        return m_head.entry_of_mut<T>()->value_mut();
    }

    /** The layer at a walk position (0 the head, then newest frozen first), or null past the end. */
    const Layer* walk_layer(std::size_t position) const noexcept {
        if (position == 0) return &m_head;
        if (position > m_tail.size()) return nullptr;
        return &m_tail[m_tail.size() - position].layer();
    }
    std::size_t walk_length() const noexcept { return m_tail.size() + 1; }

private:
    explicit ConfigBag(Layer head) : m_head(std::move(head)) {}

    Layer m_head;
    std::vector<FrozenLayer> m_tail;
};

template <class T>
void EntryRange<T>::iterator::settle() {
    m_entry = nullptr;
    const std::size_t end = m_bag->walk_length();
    while (m_position < end) {
        const Layer* layer = m_bag->walk_layer(m_position);
        // An empty layer is skipped without a lookup.
        if (!layer->empty()) {
            m_entry = layer->template entry_of<T>();
            if (m_entry != nullptr) return;
        }
        ++m_position;
    }
}

template <class T>
typename EntryRange<T>::iterator EntryRange<T>::end() const {
    iterator it;
    it.m_bag = m_bag;
    it.m_position = m_bag->walk_length();
    return it;
}

inline CloneableLayer CloneableLayer::clone() const {
    Layer copy(m_layer.m_name);
    for (const auto& [id, box] : m_layer.m_items) {
        if (std::optional<TypeErasedBox> cloned = box.try_clone()) copy.m_items.emplace(id, std::move(*cloned));
    }
    if (copy.m_items.size() < m_layer.m_items.size()) fatal::fatal("only cloneable types can be inserted");
    return CloneableLayer(std::move(copy));
}

}  // namespace qel_wrenfold_types::config_bag
