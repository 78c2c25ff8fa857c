#pragma once

// Runtime plugins: the unit in which every part of the SDK contributes a configuration layer and a
// partial component set to an operation. Plugin lists keep plugins ordered by class; within a class
// the order of insertion holds, so a plugin added later is applied later and wins.

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "qel_wrenfold_runtime_api/client/runtime_components.h"

namespace qel_wrenfold_runtime_api::client {

/** The class of a plugin, applied in this order. */
enum class Order : std::uint8_t {
    /** Plugins that supply defaults. */
    Defaults = 0,
    /** Plugins that change what the defaults set (every plugin without an explicit class). */
    Overrides = 1,
    /** Plugins whose components depend on what the others set. */
    NestedComponents = 2,
};

std::string_view order_name(Order order) noexcept;

/** A components builder borrowed from a plugin, or owned by the caller. */
class BuilderCow final {
public:
    static BuilderCow borrowed(const RuntimeComponentsBuilder& builder) noexcept { return BuilderCow(&builder); }
    static BuilderCow owned(RuntimeComponentsBuilder builder) { return BuilderCow(std::move(builder)); }
    const RuntimeComponentsBuilder& get() const noexcept {
        if (const auto* b = std::get_if<const RuntimeComponentsBuilder*>(&m_inner)) return **b;
        return std::get<RuntimeComponentsBuilder>(m_inner);
    }
    bool is_borrowed() const noexcept { return m_inner.index() == 0; }

private:
    explicit BuilderCow(const RuntimeComponentsBuilder* b) noexcept : m_inner(b) {}
    explicit BuilderCow(RuntimeComponentsBuilder b) : m_inner(std::move(b)) {}
    std::variant<const RuntimeComponentsBuilder*, RuntimeComponentsBuilder> m_inner;
};

class RuntimePlugin {
public:
    virtual ~RuntimePlugin() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual Order order() const { return Order::Defaults; }
    virtual std::optional<FrozenLayer> config() const { return std::nullopt; }
    /** The components this plugin lays over `current` (the builder assembled so far). */
    virtual BuilderCow runtime_components(const RuntimeComponentsBuilder& current) const = 0;
};
using SharedRuntimePlugin = Shared<RuntimePlugin, "SharedRuntimePlugin">;

/** The single process-wide empty builder, named "empty". */
const RuntimeComponentsBuilder& empty_runtime_components_builder() noexcept;

/** A plugin assembled from a layer, a components builder and a class. */
class StaticRuntimePlugin final : public RuntimePlugin {
public:
    StaticRuntimePlugin() = default;

    StaticRuntimePlugin&& with_config(FrozenLayer layer) && {
        m_config.emplace(std::move(layer));
        return std::move(*this);
    }
    StaticRuntimePlugin&& with_runtime_components(RuntimeComponentsBuilder builder) && {
        m_runtime_components.emplace(std::move(builder));
        return std::move(*this);
    }
    StaticRuntimePlugin&& with_order(Order order) && {
        m_order = order;
        return std::move(*this);
    }

    /** The class given, or `Overrides`. */
    Order order() const override { return m_order.value_or(Order::Overrides); }
    std::optional<FrozenLayer> config() const override { return m_config; }
    /** Its own builder, or the empty builder; `current` is not consulted. */
    BuilderCow runtime_components(const RuntimeComponentsBuilder& current) const override;
    /** "StaticRuntimePlugin { config, runtime_components, order }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    std::optional<RuntimeComponentsBuilder> m_runtime_components;
    std::optional<FrozenLayer> m_config;
    std::optional<Order> m_order;
};

/** The plugins of one operation call: the client's and the operation's, each ordered by class. */
class RuntimePlugins final {
public:
    RuntimePlugins& with_client_plugin(SharedRuntimePlugin plugin) {
        insert(m_client_plugins, std::move(plugin));
        return *this;
    }
    RuntimePlugins& with_operation_plugin(SharedRuntimePlugin plugin) {
        insert(m_operation_plugins, std::move(plugin));
        return *this;
    }
    const std::vector<SharedRuntimePlugin>& client_plugins() const noexcept { return m_client_plugins; }
    const std::vector<SharedRuntimePlugin>& operation_plugins() const noexcept { return m_operation_plugins; }

    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("RuntimePlugins")
            .field("client_plugins", m_client_plugins)
            .field("operation_plugins", m_operation_plugins)
            .finish();
    }

private:
    /** Before the first stored plugin of a higher class, else at the end. */
    static void insert(std::vector<SharedRuntimePlugin>& list, SharedRuntimePlugin plugin);

    std::vector<SharedRuntimePlugin> m_client_plugins;
    std::vector<SharedRuntimePlugin> m_operation_plugins;
};

}  // namespace qel_wrenfold_runtime_api::client

namespace qel_wrenfold_types::fmt {
template <>
struct Debug<qel_wrenfold_runtime_api::client::Order> {
    static FmtResult fmt(qel_wrenfold_runtime_api::client::Order v, Formatter& f) {
        return f.write_str(qel_wrenfold_runtime_api::client::order_name(v));
    }
};
}  // namespace qel_wrenfold_types::fmt
