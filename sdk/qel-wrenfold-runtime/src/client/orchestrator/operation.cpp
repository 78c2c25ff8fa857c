#include "qel_wrenfold_runtime/client/orchestrator/operation.h"

#include <random>

namespace qel_wrenfold_runtime::client::orchestrator::operation {

std::uint32_t sdk_invocation_id() {
    // Only names one invocation in the logs: a fast per-thread generator is enough.
    thread_local std::minstd_rand generator{std::random_device{}()};
    thread_local std::uniform_int_distribution<std::uint32_t> ids(1000000, 9999999);
    return ids(generator);
}

}  // namespace qel_wrenfold_runtime::client::orchestrator::operation
