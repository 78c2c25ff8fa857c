#pragma once

// `SdkBody`, the body of every request and response: in memory (`Once`), streamed from an inner
// body (`BoxBody`), or `Taken`. It reads as data chunks then optional trailers, or as frames. A
// body with a rebuild function is retryable: `try_clone` makes a fresh copy of it for the next
// attempt.
//
// Reads are polls: a poll returns a value, an error, the end, or Pending, in which case the inner
// body has kept the context's waker and calls it when polling again is worthwhile.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/bytes.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/http/headers.h"

namespace qel_wrenfold_types::body {

using bytes::Bytes;
using error::BoxError;

/** Wakes the task that polled; may be called from any thread, any number of times. */
class Waker final {
public:
    Waker() = default;
    explicit Waker(std::function<void()> wake) : m_wake(std::make_shared<std::function<void()>>(std::move(wake))) {}
    void wake() const {
        if (m_wake && *m_wake) (*m_wake)();
    }

private:
    std::shared_ptr<std::function<void()>> m_wake;
};

/** What a poll receives: the waker to keep when it answers Pending. */
class Context final {
public:
    explicit Context(Waker waker) : m_waker(std::move(waker)) {}
    const Waker& waker() const noexcept { return m_waker; }

private:
    Waker m_waker;
};

/** No value yet: the waker was kept. */
struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
};
/** No more values. */
struct End {
    friend bool operator==(const End&, const End&) = default;
};

/** A poll's answer: a value, an error, the end, or pending. */
template <class T>
using Poll = std::variant<T, BoxError, End, Pending>;

template <class T>
bool is_pending(const Poll<T>& p) noexcept {
    return std::holds_alternative<Pending>(p);
}
template <class T>
bool is_end(const Poll<T>& p) noexcept {
    return std::holds_alternative<End>(p);
}

/** A data frame (bytes) or a trailers frame (a header map). */
class Frame final {
public:
    static Frame data(Bytes bytes) { return Frame(std::move(bytes)); }
    static Frame trailers(http::Headers headers) { return Frame(std::move(headers)); }

    bool is_data() const noexcept { return std::holds_alternative<Bytes>(m_inner); }
    bool is_trailers() const noexcept { return std::holds_alternative<http::Headers>(m_inner); }
    /** Fatal on a trailers frame. */
    const Bytes& data_ref() const;
    /** Fatal on a data frame. */
    const http::Headers& trailers_ref() const;

private:
    explicit Frame(Bytes b) : m_inner(std::move(b)) {}
    explicit Frame(http::Headers h) : m_inner(std::move(h)) {}
    std::variant<Bytes, http::Headers> m_inner;
};

/** Bounds of the remaining length; the upper never below the lower. */
struct SizeHint {
    std::uint64_t lower = 0;
    std::optional<std::uint64_t> upper;

    static SizeHint exact(std::uint64_t n) noexcept { return SizeHint{n, n}; }
    friend bool operator==(const SizeHint&, const SizeHint&) = default;
};

/** A streaming body read as chunks then trailers. */
class ChunkBody {
public:
    virtual ~ChunkBody() = default;
    virtual Poll<Bytes> poll_data(Context& cx) = 0;
    /** End means no trailers. */
    virtual Poll<http::Headers> poll_trailers(Context& cx) = 0;
    virtual bool is_end_stream() const = 0;
    virtual SizeHint size_hint() const = 0;
};

/** A streaming body read as frames. */
class FrameBody {
public:
    virtual ~FrameBody() = default;
    virtual Poll<Frame> poll_frame(Context& cx) = 0;
    virtual bool is_end_stream() const = 0;
    virtual SizeHint size_hint() const = 0;
};

class SdkBody;

namespace detail {
struct Once {
    std::optional<Bytes> bytes;
};
struct BoxBody {
    std::variant<std::unique_ptr<ChunkBody>, std::unique_ptr<FrameBody>> body;
};
struct Taken {};
}  // namespace detail

/** The state of a body: what `rebuild_fn` produces afresh. */
using Inner = std::variant<detail::Once, detail::BoxBody, detail::Taken>;

class SdkBody final : public FrameBody {
public:
    using RebuildFn = std::function<Inner()>;

    /** Shares `bytes` (no copy); retryable. */
    static SdkBody from_bytes(Bytes bytes);
    /** Takes the vector's storage; retryable. */
    static SdkBody from_vec(std::vector<std::uint8_t> data);
    /** Copies the text or bytes; retryable. */
    static SdkBody from_slice(std::string_view data);
    static SdkBody from_slice(std::span<const std::uint8_t> data);
    /** Retryable, length 0. */
    static SdkBody empty();
    /** A body nothing can be read from. */
    static SdkBody taken();
    /** Streams from an inner body; not retryable unless given a rebuild function. */
    static SdkBody from_chunk_body(std::unique_ptr<ChunkBody> body);
    static SdkBody from_frame_body(std::unique_ptr<FrameBody> body);
    /** A streaming body that rebuilds its inner state with `rebuild` (each call a fresh stream). */
    static SdkBody retryable(RebuildFn rebuild);

    SdkBody(SdkBody&&) noexcept = default;
    SdkBody& operator=(SdkBody&&) noexcept = default;
    ~SdkBody() override = default;

    /** Moves the body out and leaves this one Taken. */
    SdkBody take();

    Poll<Bytes> poll_data(Context& cx);
    Poll<http::Headers> poll_trailers(Context& cx);
    Poll<Frame> poll_frame(Context& cx) override;
    bool is_end_stream() const override;
    SizeHint size_hint() const override;
    std::optional<std::uint64_t> content_length() const;

    /** The whole in-memory content, when the body was built from it. */
    const std::optional<Bytes>& bytes() const noexcept { return m_known_contents; }
    bool is_retryable() const noexcept { return m_rebuild_fn != nullptr; }
    bool is_streaming() const noexcept { return std::holds_alternative<detail::BoxBody>(m_inner); }
    bool is_taken() const noexcept { return std::holds_alternative<detail::Taken>(m_inner); }

    /** A fresh copy when retryable (the source is unchanged), else none. */
    std::optional<SdkBody> try_clone() const;

    /** `wrap` applied to this body, keeping retryability (each rebuild wraps a fresh copy) and the known contents. */
    SdkBody map_preserve_contents(std::function<SdkBody(SdkBody)> wrap) &&;

    /**
     * "SdkBody { inner: ..., retryable: ... }": `Once(None)`, `Once(Some(..))`, `BoxBody` or `Taken`.
     * The bytes of an in-memory body are shown only when LOG_SIGNABLE_BODY is "true" (any letter
     * case); otherwise a redaction text with their count stands in their place.
     */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    SdkBody() = default;
    explicit SdkBody(Inner inner) : m_inner(std::move(inner)) {}
    // In place, so no temporary state is moved (g++ 12 misreads such moves under ASan).
    template <class State, class... Args>
    explicit SdkBody(std::in_place_type_t<State> tag, Args&&... args) : m_inner(tag, std::forward<Args>(args)...) {}

    Inner m_inner{detail::Taken{}};
    std::optional<std::deque<Frame>> m_held_frames;
    std::shared_ptr<const RebuildFn> m_rebuild_fn;
    std::optional<Bytes> m_known_contents;
};

/** The chunks of a collected body. */
class AggregatedBytes final {
public:
    void push(Bytes chunk);
    std::size_t remaining() const noexcept { return m_remaining; }
    const std::vector<Bytes>& chunks() const noexcept { return m_chunks; }
    /** All chunks as one buffer; shares the first chunk's storage when it holds everything. */
    Bytes into_bytes() &&;

private:
    std::vector<Bytes> m_chunks;
    std::size_t m_remaining = 0;
};

/** A failed collection: the body's error ("streaming error") or an I/O error ("IO error"). */
class ByteStreamError final : public error::Error {
public:
    static ByteStreamError streaming(BoxError source) { return ByteStreamError(std::move(source)); }
    static ByteStreamError io(std::error_code code) { return ByteStreamError(code); }

    bool is_streaming() const noexcept { return m_source.has_value(); }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "Error { kind: StreamingError(..) }" or "Error { kind: IoError(..) }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const error::Error* source() const noexcept override;

private:
    explicit ByteStreamError(BoxError source) : m_source(std::move(source)) {}
    explicit ByteStreamError(std::error_code code);
    std::optional<BoxError> m_source;
    std::error_code m_io;
    std::optional<BoxError> m_io_error;
};

/**
 * Collecting a body into memory, one poll at a time: `poll` reads chunks until the end (the
 * aggregated bytes), an error, or Pending (none; poll again after the waker fired).
 */
class BodyCollector final {
public:
    explicit BodyCollector(SdkBody& body) : m_body(body) {}
    tl::expected<std::optional<AggregatedBytes>, ByteStreamError> poll(Context& cx);

private:
    SdkBody& m_body;
    AggregatedBytes m_collected;
};

/** Whether LOG_SIGNABLE_BODY is "true" in any letter case now (read on every call). */
bool signable_body_logging_enabled_now();

}  // namespace qel_wrenfold_types::body
