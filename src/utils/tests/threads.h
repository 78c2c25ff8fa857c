#pragma once

// What the threads of this process are doing, read from /proc: for tests that must act only once
// another thread is blocked in a given system call, or has ended.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace varnhold::test {

/** Whether thread `tid` of this process is blocked in system call `number` (SYS_futex, SYS_wait4, ...). */
inline bool blocked_in(pid_t tid, long number) {
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long current = -1;
    return syscall >> current && current == number;
}

/** A thread of this process that is blocked in system call `number`, if there is one. */
inline std::optional<pid_t> thread_blocked_in(long number) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        if (blocked_in(tid, number)) return tid;
    }
    return std::nullopt;
}

/** Whether thread `tid` of this process still exists. */
inline bool thread_exists(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

}  // namespace varnhold::test
