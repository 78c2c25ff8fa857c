/*
 * Records each interceptor hook call as "NAME:hook" in a log vector held through a shared_ptr, so
 * several interceptors on one operation can write to one log and a test can compare the order in
 * which they ran. Every hook override forwards to one private helper. That helper appends the
 * entry first, then returns the failure registered for that hook if there is one, and success
 * otherwise. Failures are registered through an rvalue-only chaining call before shared() moves
 * the interceptor into a permanent shared interceptor.
 */
#pragma once

// An interceptor for tests that writes "NAME:hook" into a shared log for every hook it is called
// for, and fails the hooks it is told to fail.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qel_wrenfold_runtime_api/client/interceptors.h"
#include "qel_wrenfold_runtime_api/client/interceptors/context.h"

namespace qel_wrenfold_runtime::client::testing {

namespace api = qel_wrenfold_runtime_api::client;
using api::ConfigBag;
using api::Hook;
using api::Outcome;
using qel_wrenfold_types::error::BoxError;

using HookLog = std::shared_ptr<std::vector<std::string>>;
// Each call makes a fresh empty log; pass the same one to every interceptor whose calls should
// interleave in one record.
inline HookLog make_log() { return std::make_shared<std::vector<std::string>>(); }

class RecordingInterceptor final : public api::Interceptor {
public:
    // The mask is only returned by hook_mask(); hit() records every hook it is called for
    // regardless of the mask.
    RecordingInterceptor(std::string name, HookLog log, std::uint32_t mask = api::ALL_HOOKS)
        : m_name(std::move(name)), m_log(std::move(log)), m_mask(mask) {}

    /** Makes `hook` fail with `text` on every call. */
    RecordingInterceptor&& failing(Hook hook, std::string text) && {
        // A second call for the same hook replaces the earlier text, since the map keeps one entry
        // per hook.
        m_failures[hook] = std::move(text);
        // Moving the whole object out lets calls chain on a temporary, e.g.
        // RecordingInterceptor("a", log).failing(...) passed straight to shared(); the object it
        // is called on is left moved-from.
        return std::move(*this);
    }

    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str(m_name);
    }
    std::string_view name() const override { return m_name; }
    std::uint32_t hook_mask() const override { return m_mask; }

    Outcome read_before_execution(const Ctx&, ConfigBag&) override {
        return hit(Hook::ReadBeforeExecution, "read_before_execution");
    }
    Outcome modify_before_serialization(Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ModifyBeforeSerialization, "modify_before_serialization");
    }
    Outcome read_before_serialization(const Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ReadBeforeSerialization, "read_before_serialization");
    }
    Outcome read_after_serialization(const Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ReadAfterSerialization, "read_after_serialization");
    }
    Outcome modify_before_retry_loop(Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ModifyBeforeRetryLoop, "modify_before_retry_loop");
    }
    Outcome read_before_attempt(const Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ReadBeforeAttempt, "read_before_attempt");
    }
    Outcome modify_before_signing(Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ModifyBeforeSigning, "modify_before_signing");
    }
    Outcome read_before_signing(const Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ReadBeforeSigning, "read_before_signing");
    }
    Outcome read_after_signing(const Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ReadAfterSigning, "read_after_signing");
    }
    Outcome modify_before_transmit(Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ModifyBeforeTransmit, "modify_before_transmit");
    }
    Outcome read_before_transmit(const Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ReadBeforeTransmit, "read_before_transmit");
    }
    Outcome read_after_transmit(const Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ReadAfterTransmit, "read_after_transmit");
    }
    Outcome modify_before_deserialization(Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ModifyBeforeDeserialization, "modify_before_deserialization");
    }
    Outcome read_before_deserialization(const Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ReadBeforeDeserialization, "read_before_deserialization");
    }
    Outcome read_after_deserialization(const Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ReadAfterDeserialization, "read_after_deserialization");
    }
    Outcome modify_before_attempt_completion(Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ModifyBeforeAttemptCompletion, "modify_before_attempt_completion");
    }
    Outcome read_after_attempt(const Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ReadAfterAttempt, "read_after_attempt");
    }
    Outcome modify_before_completion(Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ModifyBeforeCompletion, "modify_before_completion");
    }
    Outcome read_after_execution(const Ctx&, const Rc&, ConfigBag&) override {
        return hit(Hook::ReadAfterExecution, "read_after_execution");
    }

private:
    Outcome hit(Hook hook, const char* name) {
        // The entry is logged before the failure check, so a failing hook still shows in the log,
        // e.g. name "a" failing ReadBeforeAttempt logs "a:read_before_attempt" and then returns
        // the error.
        m_log->push_back(m_name + ":" + name);
        if (auto it = m_failures.find(hook); it != m_failures.end()) {
            // A new error is built from the stored text on each call, so the hook fails every time
            // it runs, not just once.
            return tl::unexpected(BoxError::from_message(it->second));
        }
        // An empty Outcome is success.
        return {};
    }

    std::string m_name;
    HookLog m_log;
    std::uint32_t m_mask;
    std::map<Hook, std::string> m_failures;
};

// The interceptor is taken by value, so a chained temporary from failing() moves in.
inline api::SharedInterceptor shared(RecordingInterceptor interceptor) {
    return api::SharedInterceptor::permanent(std::move(interceptor));
}

}  // namespace qel_wrenfold_runtime::client::testing
