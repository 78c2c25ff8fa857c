// The SDK orchestrator's own cost per call: a no-op operation through the full hook chain (one
// interceptor implementing all nineteen hooks) over a connector that answers at once, on one
// thread, with logging off. Reports calls per second and heap allocations per call, so a later
// change to the orchestrator can be compared with this one. There is no outside peer to set it
// against; the numbers stand on their own.
//   ./build/bench/orchestrator_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qel_wrenfold_runtime/client/orchestrator/operation.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counts every heap allocation of the process; the benchmark reads the count around its loop.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_runtime::client::orchestrator::operation::Operation;
using qel_wrenfold_runtime::client::orchestrator::operation::OperationBuilder;
using qel_wrenfold_types::error::BoxError;

class Failure final : public qel_wrenfold_types::error::Error {
public:
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str("failure"); }
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("Failure"); }
};

// Implements every hook, each doing nothing: the runners call it at every point of the call.
class EveryHook final : public api::Interceptor {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("EveryHook"); }
    std::string_view name() const override { return "EveryHook"; }
};

class ReadyConnector final : public api::HttpConnector {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("ReadyConnector"); }
    api::HttpConnectorFuture call(api::HttpRequest) const override {
        return api::HttpConnectorFuture::ready(
            api::HttpResponse(*qel_wrenfold_runtime_api::http::StatusCode::try_from(200),
                              qel_wrenfold_types::body::SdkBody::from_slice("ok")));
    }
};

class ReadyClient final : public api::HttpClient {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("ReadyClient"); }
    api::SharedHttpConnector http_connector(const api::HttpConnectorSettings&,
                                            const api::RuntimeComponents&) const override {
        return m_connector;
    }

private:
    api::SharedHttpConnector m_connector = api::SharedHttpConnector::make(ReadyConnector{});
};

using NoOp = Operation<int, int, Failure>;

NoOp make_operation() {
    api::RuntimeComponentsBuilder hooks("bench");
    hooks.push_interceptor(api::SharedInterceptor::permanent(EveryHook{}));
    return OperationBuilder<int, int, Failure>()
        .service_name("bench")
        .operation_name("NoOp")
        .endpoint_url("https://127.0.0.1")
        .no_auth()
        .never_retry()
        .http_client(api::SharedHttpClient::make(ReadyClient{}))
        .runtime_plugin(
            api::SharedRuntimePlugin::make(api::StaticRuntimePlugin().with_runtime_components(std::move(hooks))))
        .serializer([](int) -> tl::expected<api::HttpRequest, BoxError> {
            return api::HttpRequest(qel_wrenfold_types::body::SdkBody::empty());
        })
        .deserializer([](const api::HttpResponse&) -> tl::expected<int, Failure> { return 1; })
        .build();
}

qel_wrenfold_async::Task<void> call(const NoOp& op, bool& ok) {
    auto result = co_await op.invoke(0);
    ok = result.has_value();
}

void BM_OrchestratorNoOpCall(benchmark::State& state) {
    const NoOp op = make_operation();
    boost::asio::io_context io;
    bool ok = false;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        boost::asio::co_spawn(io, call(op, ok), boost::asio::detached);
        io.restart();
        io.run();
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        if (!ok) {
            state.SkipWithError("the call failed");
            break;
        }
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs/call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OrchestratorNoOpCall);

}  // namespace

BENCHMARK_MAIN();
