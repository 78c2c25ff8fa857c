#pragma once

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/shared.h"

namespace qel_wrenfold_async::time {

/** Every reading of the wall clock goes through a time source, so tests can fix the time. */
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual SystemTime now() const = 0;
    virtual qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const = 0;
};

/** The operating system's real-time clock (which may go backwards when the clock is set). */
class SystemTimeSource final : public TimeSource {
public:
    SystemTime now() const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("SystemTimeSource");
    }
};

/** A clock that always answers one fixed time (signing with a given time, tests). */
class StaticTimeSource final : public TimeSource {
public:
    explicit StaticTimeSource(SystemTime time) noexcept : m_time(time) {}
    SystemTime now() const override { return m_time; }
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.debug_struct("StaticTimeSource").field("time", m_time).finish();
    }

private:
    SystemTime m_time;
};

/** The shared handle of a time source, readable from any thread. */
class SharedTimeSource final : public qel_wrenfold_types::shared::Shared<TimeSource, "SharedTimeSource"> {
public:
    using Shared::Shared;
    SharedTimeSource(Shared handle) : Shared(std::move(handle)) {}  // NOLINT: a handle is a handle
    /** A handle of the wall clock. */
    static SharedTimeSource default_source() { return make(SystemTimeSource{}); }
    SystemTime now() const { return get().now(); }
};

}  // namespace qel_wrenfold_async::time
