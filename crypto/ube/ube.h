#pragma once

// Fork and virtual-machine clone detection. Random-generator state must never be used by two
// copies of one process; copies arise from fork and from cloning or restoring the virtual machine.
// Both are folded into one process-wide counter, the uniqueness generation, which grows by one
// whenever a change of either is observed.

#include <cstdint>

namespace qel::lc {

/**
 * The fork generation: 0 when fork detection is unsupported, otherwise 1 or more. A process that
 * finds its wipe-on-fork page zeroed (it is a child created since the last look) counts up by one.
 */
std::uint64_t fork_detect_generation();

/** 1 when the system generation counter device exists (even if it could not be mapped), else 0. */
int vm_generation_available();

/**
 * The virtual-machine generation: 1 with the device's counter when it is mapped; 1 with 0 when the
 * device does not exist; 0 with 0 when it exists but could not be opened or mapped.
 */
int vm_generation_read(std::uint32_t* out);

/**
 * The uniqueness generation: 1 with its value, 0 when it is unavailable (for the rest of the
 * process once that is seen). A NULL `out` records common/NULL-argument and gives 0.
 */
int ube_generation_read(std::uint64_t* out);

enum class fork_phase : int;

/** The uniqueness generation's lock at `phase` of a fork; the random generator's fork handler calls it. */
void ube_at_fork(fork_phase phase);

/** The path of the system generation counter device, "/dev/sysgenid". */
const char* vm_generation_device_path();

// Test hooks; each must run before the first call above in the process.

/** Looks for the generation counter at `path` instead of the device. */
void vm_generation_set_device_path_for_testing(const char* path);
/** Makes fork detection behave as on a kernel without wipe-on-fork pages. */
void fork_detect_disable_for_testing();

}  // namespace qel::lc
