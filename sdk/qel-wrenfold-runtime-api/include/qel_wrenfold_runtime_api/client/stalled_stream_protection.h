/*
 * A plain value type for stalled-stream settings: both directions are guarded by default with a
 * five-second grace period, and two configs compare equal only when all three fields match.
 */
#pragma once

#include <chrono>

#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_runtime_api::client {

/** Whether uploads and downloads are guarded against stalling, and after what grace period. */
struct StalledStreamProtectionConfig {
    bool upload_enabled = true;
    bool download_enabled = true;
    // Kept in nanoseconds so any chrono duration converts without loss; the default of five
    // seconds is stored as 5,000,000,000 ns.
    std::chrono::nanoseconds grace_period = std::chrono::seconds(5);

    friend bool operator==(const StalledStreamProtectionConfig&, const StalledStreamProtectionConfig&) = default;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const {
        return f.debug_struct("StalledStreamProtectionConfig")
            .field("upload_enabled", upload_enabled)
            .field("download_enabled", download_enabled)
            .field("grace_period", grace_period)
            .finish();
    }
};

}  // namespace qel_wrenfold_runtime_api::client
