#include "commands/local_credentials.h"

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "qel_config/default_provider/credentials.h"
#include "qel_credential_types/credentials.h"
#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/error.h"
#include "utils/exit_utilities.h"

namespace varnhold::commands {

namespace {

using ::qel_config::default_provider::credentials::DefaultCredentialsChain;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_wrenfold_async::Task;
using Answer = tl::expected<Credentials, CredentialsError>;

// The SDK's operations run here. One loop for the whole process: the connections that a chain's
// clients pool belong to the loop that opened them, so every request of a chain must run on the
// same one. It is started only when a local profile is first resolved, and never destroyed: a chain
// may be released on any thread up to the process's end.
class SdkRunLoop final {
public:
    SdkRunLoop() : m_thread([this] { m_io.run(); }) {}

    static SdkRunLoop& instance() {
        static SdkRunLoop* loop = new SdkRunLoop();
        return *loop;
    }

    // Runs `task` on the loop and waits for its outcome. The caller must not be the loop's thread.
    template <class T>
    T run(Task<T> task) {
        auto outcome = boost::asio::co_spawn(m_io, std::move(task), boost::asio::use_future);
        try {
            return outcome.get();
        } catch (const std::exception& e) {
            // The SDK reports failures as values: an exception out of it is a broken invariant.
            utils::fatal_error(std::string("the credentials chain failed unexpectedly: ") + e.what());
        }
    }

    boost::asio::io_context& io() { return m_io; }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard{m_io.get_executor()};
    std::thread m_thread;
};

std::string error_text(const CredentialsError& error) { return qel_wrenfold_types::error::display_string(error); }

}  // namespace

struct LocalProfileChain::Impl {
    DefaultCredentialsChain chain;
};

namespace {

// The chain's request, awaited until it answers; `impl` keeps the chain alive meanwhile. (Optional only
// because a waited-for result must have an empty state; it always holds the answer.)
Task<std::optional<Answer>> ask(std::shared_ptr<const LocalProfileChain::Impl> impl) {
    qel_credential_types::ProvideCredentials pending = impl->chain.provide_credentials();
    Answer answer = co_await pending.get();
    co_return std::optional<Answer>(std::move(answer));
}

// The chain for `profile`: the builder resolves the region through the default region chain, sets it
// on the default provider configuration and builds every provider with that configuration.
Task<std::shared_ptr<const LocalProfileChain::Impl>> build_chain(std::string profile) {
    auto builder = DefaultCredentialsChain::builder();
    builder.profile_name(std::move(profile));
    auto building = std::move(builder).build();
    DefaultCredentialsChain chain = co_await std::move(building);
    co_return std::make_shared<const LocalProfileChain::Impl>(LocalProfileChain::Impl{std::move(chain)});
}

}  // namespace

tl::expected<std::shared_ptr<const LocalProfileChain>, std::string> LocalProfileChain::prove(
    const std::string& profile) {
    SdkRunLoop& loop = SdkRunLoop::instance();
    std::shared_ptr<const Impl> impl = loop.run(build_chain(profile));
    // The credentials themselves are dropped here: they only show that the chain yields some.
    if (Answer answer = *loop.run(ask(impl)); !answer) return tl::unexpected(error_text(answer.error()));
    return std::shared_ptr<const LocalProfileChain>(new LocalProfileChain(std::move(impl)));
}

tl::expected<QELCredentials, std::string> LocalProfileChain::credentials() const {
    Answer answer = *SdkRunLoop::instance().run(ask(m_impl));
    if (!answer) return tl::unexpected(error_text(answer.error()));
    QELCredentials out;
    out.access_key_id = std::string(answer->access_key_id());
    out.secret_access_key = utils::SecretString(answer->secret_access_key());
    if (const auto token = answer->session_token()) out.session_token = utils::SecretString(*token);
    // Whole milliseconds since the epoch, rounded down also before it.
    if (const auto expiry = answer->expiry())
        out.expiration = std::chrono::floor<std::chrono::milliseconds>(expiry->time_since_epoch()).count();
    return out;
}

LocalProfileChain::~LocalProfileChain() {
    // The chain's providers may hold pooled connections of the run loop: they are released there, never
    // while the loop may be using them on its own thread.
    if (m_impl) boost::asio::post(SdkRunLoop::instance().io(), [impl = std::move(m_impl)]() mutable { impl.reset(); });
}

}  // namespace varnhold::commands
