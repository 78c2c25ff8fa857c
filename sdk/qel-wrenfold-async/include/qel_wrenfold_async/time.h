#pragma once

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/fmt.h"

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

}  // namespace qel_wrenfold_async::time
