#pragma once

// An operation under test: the components (playback connector, scripted retry strategy, recording
// interceptors) assembled into runtime plugins, run on a single-threaded loop on virtual time.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kit.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_async/test_util.h"
#include "qel_wrenfold_runtime/client/orchestrator.h"
#include "qel_wrenfold_types/timeout.h"

namespace qel_wrenfold_runtime::client::testing {

namespace orchestrator = qel_wrenfold_runtime::client::orchestrator;
using qel_wrenfold_async::test_util::ManualClock;
using qel_wrenfold_types::config_bag::Layer;

/** The completion of a spawned task needs a default-constructible value. */
template <class T>
qel_wrenfold_async::Task<std::optional<T>> optional_of(qel_wrenfold_async::Task<T> task) {
    co_return co_await std::move(task);
}

/** Runs a task on a private loop (for tasks that never wait on the test's clock). */
template <class T>
T run_to_end(qel_wrenfold_async::Task<T> task) {
    return *qel_wrenfold_async::rt::block_on(optional_of(std::move(task)));
}

/** A task's outcome, filled in when it finishes. */
template <class T>
struct Finished {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
};

class LoopOnVirtualTime {
public:
    /** Runs every handler that is ready, without moving time. */
    void run() {
        m_io.restart();
        m_io.poll();
    }
    /** Moves virtual time, running what wakes at each instant. */
    void advance(Duration by) {
        m_clock->advance(by, [this] { run(); });
    }
    Duration elapsed() const { return m_clock->now() - m_start; }

    template <class T>
    std::shared_ptr<Finished<T>> spawn(qel_wrenfold_async::Task<T> task) {
        auto state = std::make_shared<Finished<T>>();
        boost::asio::co_spawn(m_io, optional_of(std::move(task)),
                              [state](std::exception_ptr error, std::optional<T> value) {
                                  state->done = true;
                                  state->error = error;
                                  if (!error) state->value = std::move(value);
                              });
        run();
        return state;
    }

    const std::shared_ptr<ManualClock>& clock() const noexcept { return m_clock; }
    api::SharedAsyncSleep sleep() const { return api::SharedAsyncSleep(m_clock); }

private:
    boost::asio::io_context m_io;
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    const qel_wrenfold_async::SystemTime m_start = m_clock->now();
};

using Invocation = tl::expected<api::Output, api::ErasedSdkError>;

/** The parts of one test operation; tests change them before `plugins()`. */
struct TestOperation {
    HookLog log = make_log();
    std::shared_ptr<ScriptedRetryStrategy::Script> retry = std::make_shared<ScriptedRetryStrategy::Script>();
    std::shared_ptr<PlaybackConnector::State> server = std::make_shared<PlaybackConnector::State>();
    std::shared_ptr<std::vector<api::HttpConnectorSettings>> settings_seen =
        std::make_shared<std::vector<api::HttpConnectorSettings>>();
    api::RuntimeComponentsBuilder components{"test"};
    Layer layer{"test"};

    /** Without `record_hooks` no recording interceptor is added (its log is for one thread only). */
    explicit TestOperation(const LoopOnVirtualTime& loop, bool record_hooks = true) {
        server->sleep = loop.sleep();
        components.set_auth_scheme_option_resolver(api::SharedAuthSchemeOptionResolver::make(FixedOptions({"noAuth"})));
        components.set_endpoint_resolver(
            api::SharedEndpointResolver::make(StaticUriEndpointResolver("https://svc.example.com/base")));
        components.set_identity_cache(api::SharedIdentityCache::make(PassThroughCache{}));
        components.set_retry_strategy(api::SharedRetryStrategy::make(ScriptedRetryStrategy(retry)));
        components.push_auth_scheme(api::SharedAuthScheme::make(NoAuthScheme{}));
        components.push_identity_resolver(AuthSchemeId("noAuth"),
                                          api::SharedIdentityResolver::make(NoAuthIdentityResolver{}));
        components.set_http_client(api::SharedHttpClient::make(PlaybackClient(server, settings_seen)));
        components.set_sleep_impl(loop.sleep());
        components.set_time_source(api::SharedTimeSource(loop.clock()));
        if (record_hooks) components.push_interceptor(shared(RecordingInterceptor("I", log)));
        layer.store_put(text_serializer());
        layer.store_put(text_deserializer());
        layer.store_put(api::AuthSchemeOptionResolverParams::make(std::string("auth params")));
        layer.store_put(api::EndpointResolverParams::make(std::string("endpoint params")));
    }

    /** Bounds the operation and each attempt (none: not bounded). */
    void time_out(std::optional<Duration> operation, std::optional<Duration> attempt) {
        qel_wrenfold_types::timeout::TimeoutConfig t;
        if (operation) t.operation_timeout = qel_wrenfold_types::timeout::TimeoutSetting::set(*operation);
        if (attempt) t.operation_attempt_timeout = qel_wrenfold_types::timeout::TimeoutSetting::set(*attempt);
        layer.store_put(t);
    }

    /** Plays back these exchanges in order; the last repeats. */
    void serve(std::vector<Exchange> exchanges) { server->exchanges.assign(exchanges.begin(), exchanges.end()); }

    orchestrator::RuntimePlugins plugins() {
        orchestrator::RuntimePlugins plugins;
        plugins.with_client_plugin(
            api::SharedRuntimePlugin::make(api::StaticRuntimePlugin()
                                               .with_config(Layer::with_name(std::move(layer), "test").freeze())
                                               .with_runtime_components(components)));
        layer = Layer("test");
        return plugins;
    }
};

/** Two lists of recorded steps, one after the other. */
inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace qel_wrenfold_runtime::client::testing
