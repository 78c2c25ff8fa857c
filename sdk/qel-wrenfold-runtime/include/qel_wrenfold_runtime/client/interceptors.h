#pragma once

// The hook runners: the one place where interceptors are called. A runner walks the registered
// interceptors in order, skips those whose hook mask lacks the hook or that are disabled for this
// operation, lets every remaining one run even after one failed, and reports the last failure
// tagged with the hook; earlier failures are only logged.

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"

namespace qel_wrenfold_runtime::client::interceptors {

namespace api = qel_wrenfold_runtime_api::client;
using api::ConfigBag;
using api::InterceptorContext;
using api::RuntimeComponents;
using qel_wrenfold_types::error::InterceptorError;

using InterceptorList = std::vector<api::Tracked<api::SharedInterceptor>>;
using HookResult = tl::expected<void, InterceptorError>;

/** Over the client's (`operation` false) or the operation's interceptors, before serialisation. */
HookResult run_read_before_execution(const InterceptorList& interceptors, bool operation,
                                     const InterceptorContext& context, ConfigBag& cfg);

// The other runners walk the operation's components' interceptors.
HookResult run_modify_before_serialization(InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_read_before_serialization(const InterceptorContext& context, const RuntimeComponents& rc,
                                         ConfigBag& cfg);
HookResult run_read_after_serialization(const InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_modify_before_retry_loop(InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_read_before_attempt(const InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_modify_before_signing(InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_read_before_signing(const InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_read_after_signing(const InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_modify_before_transmit(InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_read_before_transmit(const InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_read_after_transmit(const InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_modify_before_deserialization(InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_read_before_deserialization(const InterceptorContext& context, const RuntimeComponents& rc,
                                           ConfigBag& cfg);
HookResult run_read_after_deserialization(const InterceptorContext& context, const RuntimeComponents& rc,
                                          ConfigBag& cfg);
HookResult run_modify_before_attempt_completion(InterceptorContext& context, const RuntimeComponents& rc,
                                                ConfigBag& cfg);
HookResult run_read_after_attempt(const InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_modify_before_completion(InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);
HookResult run_read_after_execution(const InterceptorContext& context, const RuntimeComponents& rc, ConfigBag& cfg);

}  // namespace qel_wrenfold_runtime::client::interceptors
