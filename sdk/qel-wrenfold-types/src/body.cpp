/*
 * Turns byte sources into one body type whose state is one of three kinds: a `detail::Once`
 * holding at most one buffer, a `detail::BoxBody` wrapping a chunk-based or frame-based stream, or
 * `detail::Taken` once the body has been moved out. Callers poll data until it ends and then poll
 * trailers; `poll_frame` runs both in that order. A shared rebuild function, when present, makes
 * the body cloneable by building a fresh inner state on each call. `BodyCollector` drains a body
 * into `AggregatedBytes`, and `ByteStreamError` reports a failure as either a streaming error or
 * an OS error code.
 */
#include "qel_wrenfold_types/body.h"

#include <cstdlib>

#include "qel_wrenfold_types/fatal.h"

namespace qel_wrenfold_types::body {
namespace {

// Whether LOG_SIGNABLE_BODY opts in to showing body bytes: exactly "true" in any ASCII letter case,
// read at each rendering so that it can be switched on in a running process.
bool signable_body_logging_enabled() {
    const char* value = std::getenv("LOG_SIGNABLE_BODY");
    if (value == nullptr) return false;
    const std::string_view v(value);
    if (v.size() != 4) return false;
    constexpr std::string_view TRUE_TEXT = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        // Lowercases ASCII letters by adding 32, so "TRUE" and "True" both compare equal to
        // "true"; other bytes are compared as they are.
        const char c = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] + 32) : v[i];
        if (c != TRUE_TEXT[i]) return false;
    }
    return true;
}

fmt::FmtResult render_buffer(fmt::Formatter& f, const Bytes& b) {
    if (signable_body_logging_enabled()) return b.render(f);
    // For a 12-byte buffer this writes the quoted text "** REDACTED **. To print 12 bytes of raw
    // data, …", so only the length is shown.
    const std::string text = "** REDACTED **. To print " + std::to_string(b.size()) +
                             " bytes of raw data, set environment variable `LOG_SIGNABLE_BODY=true`";
    return fmt::write_quoted(f, text);
}

}  // namespace

const Bytes& Frame::data_ref() const {
    if (!is_data()) fatal::fatal("Confirmed data frame");
    return std::get<Bytes>(m_inner);
}

const http::Headers& Frame::trailers_ref() const {
    if (!is_trailers()) fatal::fatal("Confirmed trailer frame");
    return std::get<http::Headers>(m_inner);
}

SdkBody SdkBody::from_bytes(Bytes bytes) {
    SdkBody body(std::in_place_type<detail::Once>, detail::Once{bytes});
    // The rebuild function hands each clone a new `Once` over the same bytes, which lets a retried
    // request send the body again from the start.
    body.m_rebuild_fn = std::make_shared<const RebuildFn>([bytes] { return Inner{detail::Once{bytes}}; });
    body.m_known_contents = bytes;
    return body;
}

SdkBody SdkBody::from_vec(std::vector<std::uint8_t> data) { return from_bytes(Bytes::from_vector(std::move(data))); }

SdkBody SdkBody::from_slice(std::string_view data) { return from_bytes(Bytes::copy_from(data)); }

SdkBody SdkBody::from_slice(std::span<const std::uint8_t> data) { return from_bytes(Bytes::copy_from(data)); }

SdkBody SdkBody::empty() {
    SdkBody body(std::in_place_type<detail::Once>);
    // A `Once` with no buffer, which `poll_data` reports as ended on the first poll.
    body.m_rebuild_fn = std::make_shared<const RebuildFn>([] { return Inner{detail::Once{std::nullopt}}; });
    body.m_known_contents = Bytes();
    return body;
}

// Has no rebuild function, so `try_clone` on it gives none.
SdkBody SdkBody::taken() { return SdkBody(std::in_place_type<detail::Taken>); }

SdkBody SdkBody::from_chunk_body(std::unique_ptr<ChunkBody> inner) {
    if (!inner) fatal::fatal("a streaming body needs an inner body");
    return SdkBody(std::in_place_type<detail::BoxBody>, detail::BoxBody{std::move(inner)});
}

SdkBody SdkBody::from_frame_body(std::unique_ptr<FrameBody> inner) {
    if (!inner) fatal::fatal("a streaming body needs an inner body");
    return SdkBody(std::in_place_type<detail::BoxBody>, detail::BoxBody{std::move(inner)});
}

SdkBody SdkBody::retryable(RebuildFn rebuild) {
    auto shared = std::make_shared<const RebuildFn>(std::move(rebuild));
    // Calls the rebuild function once to make the first inner state and then keeps it, so every
    // clone calls it again for its own state.
    SdkBody body((*shared)());
    body.m_rebuild_fn = std::move(shared);
    return body;
}

SdkBody SdkBody::take() {
    SdkBody out(std::move(*this));
    // Resets this body to `Taken` and drops its rebuild function and known contents, so later
    // polls report an error and `try_clone` gives none.
    m_inner.emplace<detail::Taken>();
    m_held_frames.reset();
    m_rebuild_fn.reset();
    m_known_contents.reset();
    return out;
}

Poll<Bytes> SdkBody::poll_data(Context& cx) {
    if (auto* once = std::get_if<detail::Once>(&m_inner)) {
        std::optional<Bytes> taken = std::exchange(once->bytes, std::nullopt);
        // An empty buffer ends the stream at once instead of yielding a zero-length chunk; the
        // buffer is taken either way, so a second poll gives `End`.
        if (taken && !taken->empty()) return std::move(*taken);
        return End{};
    }
    if (auto* boxed = std::get_if<detail::BoxBody>(&m_inner)) {
        if (auto* chunks = std::get_if<std::unique_ptr<ChunkBody>>(&boxed->body)) return (*chunks)->poll_data(cx);
        // `m_held_frames` is engaged only after a non-data frame has arrived, so data can never
        // follow trailers.
        if (m_held_frames) return End{};  // a trailers frame was met: the data has ended
        auto& frames = std::get<std::unique_ptr<FrameBody>>(boxed->body);
        Poll<Frame> polled = frames->poll_frame(cx);
        if (auto* frame = std::get_if<Frame>(&polled)) {
            if (frame->is_data()) return frame->data_ref();
            // The trailers frame is kept so that the following `poll_trailers` can return it
            // without polling the inner body again.
            m_held_frames.emplace();
            m_held_frames->push_back(std::move(*frame));
            if (!m_held_frames->back().is_trailers()) fatal::fatal("Confirmed trailer frame");
            return End{};
        }
        if (auto* err = std::get_if<BoxError>(&polled)) return std::move(*err);
        if (is_pending(polled)) return Pending{};
        return End{};
    }
    return BoxError::from_message("A `Taken` body should never be polled");
}

Poll<http::Headers> SdkBody::poll_trailers(Context& cx) {
    if (std::holds_alternative<detail::Once>(m_inner)) return End{};
    if (auto* boxed = std::get_if<detail::BoxBody>(&m_inner)) {
        if (auto* chunks = std::get_if<std::unique_ptr<ChunkBody>>(&boxed->body)) {
            // The inner body's trailers are already this map type, validated when they entered it.
            return (*chunks)->poll_trailers(cx);
        }
        // Held frames are returned first; popping them leaves `m_held_frames` engaged but empty,
        // which keeps `poll_data` at `End`.
        while (m_held_frames && !m_held_frames->empty()) {
            Frame held = std::move(m_held_frames->front());
            m_held_frames->pop_front();
            if (held.is_trailers()) return held.trailers_ref();
        }
        auto& frames = std::get<std::unique_ptr<FrameBody>>(boxed->body);
        Poll<Frame> polled = frames->poll_frame(cx);
        if (auto* frame = std::get_if<Frame>(&polled)) {
            if (frame->is_trailers()) return frame->trailers_ref();
            // A data frame here means the caller asked for trailers before the data had ended.
            return BoxError::from_message("Trailers polled while body still has data");
        }
        if (auto* err = std::get_if<BoxError>(&polled)) return std::move(*err);
        if (is_pending(polled)) return Pending{};
        return End{};
    }
    return BoxError::from_message("A `Taken` body should never be polled for trailers");
}

Poll<Frame> SdkBody::poll_frame(Context& cx) {
    // Data must be drained before trailers, because a frame body's `poll_trailers` fails if a data
    // frame is still to come.
    Poll<Bytes> data = poll_data(cx);
    if (auto* chunk = std::get_if<Bytes>(&data)) return Frame::data(std::move(*chunk));
    if (auto* err = std::get_if<BoxError>(&data)) return std::move(*err);
    if (is_pending(data)) return Pending{};
    Poll<http::Headers> trailers = poll_trailers(cx);
    if (auto* headers = std::get_if<http::Headers>(&trailers)) return Frame::trailers(std::move(*headers));
    if (auto* err = std::get_if<BoxError>(&trailers)) return std::move(*err);
    if (is_pending(trailers)) return Pending{};
    return End{};
}

bool SdkBody::is_end_stream() const {
    // A `Once` with no buffer or an empty one counts as ended; `Taken` counts as ended too.
    if (const auto* once = std::get_if<detail::Once>(&m_inner)) return !once->bytes || once->bytes->empty();
    if (const auto* boxed = std::get_if<detail::BoxBody>(&m_inner)) {
        return std::visit([](const auto& b) { return b->is_end_stream(); }, boxed->body);
    }
    return true;
}

SizeHint SdkBody::size_hint() const {
    if (const auto* once = std::get_if<detail::Once>(&m_inner)) {
        return SizeHint::exact(once->bytes ? once->bytes->size() : 0);
    }
    if (const auto* boxed = std::get_if<detail::BoxBody>(&m_inner)) {
        return std::visit([](const auto& b) { return b->size_hint(); }, boxed->body);
    }
    return SizeHint::exact(0);
}

std::optional<std::uint64_t> SdkBody::content_length() const {
    const SizeHint hint = size_hint();
    // A length is known only when both bounds match: lower 5 and upper 5 give 5, while lower 0
    // with no upper bound gives none.
    if (hint.upper && *hint.upper == hint.lower) return hint.lower;
    return std::nullopt;
}

std::optional<SdkBody> SdkBody::try_clone() const {
    if (!m_rebuild_fn) return std::nullopt;
    // The clone gets a fresh inner state from the rebuild function, but copies any held frames and
    // shares the same rebuild function and known contents.
    SdkBody copy((*m_rebuild_fn)());
    copy.m_held_frames = m_held_frames;
    copy.m_rebuild_fn = m_rebuild_fn;
    copy.m_known_contents = m_known_contents;
    return copy;
}

SdkBody SdkBody::map_preserve_contents(std::function<SdkBody(SdkBody)> wrap) && {
    std::optional<Bytes> contents = m_known_contents;
    // Without a rebuild function the body is wrapped as it is; only the known contents are carried
    // over onto the result.
    if (!is_retryable()) {
        SdkBody wrapped = wrap(std::move(*this));
        wrapped.m_known_contents = std::move(contents);
        return wrapped;
    }
    std::optional<SdkBody> first = try_clone();
    // The first wrapped body comes from a clone, so the original stays unpolled and can serve as
    // the source for later rebuilds.
    SdkBody wrapped = wrap(std::move(*first));
    auto source = std::make_shared<const SdkBody>(std::move(*this));
    auto shared_wrap = std::make_shared<const std::function<SdkBody(SdkBody)>>(std::move(wrap));
    // Each rebuild clones the kept source and wraps it again, so every clone of the result is a
    // freshly wrapped copy of the original contents.
    wrapped.m_rebuild_fn = std::make_shared<const RebuildFn>([source, shared_wrap]() -> Inner {
        std::optional<SdkBody> fresh = source->try_clone();
        SdkBody rewrapped = (*shared_wrap)(std::move(*fresh));
        return std::move(rewrapped.m_inner);
    });
    wrapped.m_known_contents = std::move(contents);
    return wrapped;
}

fmt::FmtResult SdkBody::render(fmt::Formatter& f) const {
    return f.debug_struct("SdkBody")
        .field_with("inner",
                    [&](fmt::Formatter& ff) -> fmt::FmtResult {
                        // Renders as `Once(None)`, as `Once(Some(…))` with the bytes passed
                        // through `render_buffer`, or as just `BoxBody` or `Taken`.
                        if (const auto* once = std::get_if<detail::Once>(&m_inner)) {
                            return ff.debug_tuple("Once")
                                .field_with([&](fmt::Formatter& fff) -> fmt::FmtResult {
                                    if (!once->bytes) return fff.write_str("None");
                                    return fff.debug_tuple("Some")
                                        .field_with([&](fmt::Formatter& g) { return render_buffer(g, *once->bytes); })
                                        .finish();
                                })
                                .finish();
                        }
                        if (std::holds_alternative<detail::BoxBody>(m_inner)) return ff.write_str("BoxBody");
                        return ff.write_str("Taken");
                    })
        .field("retryable", is_retryable())
        .finish();
}

void AggregatedBytes::push(Bytes chunk) {
    // `m_remaining` counts the bytes of all pushed chunks, and `into_bytes` uses it as the size of
    // the joined buffer.
    m_remaining += chunk.size();
    m_chunks.push_back(std::move(chunk));
}

Bytes AggregatedBytes::into_bytes() && {
    std::vector<Bytes> chunks = std::move(m_chunks);
    const std::size_t total = std::exchange(m_remaining, 0);
    // When the first chunk already holds every byte, for example a single 7-byte chunk with a
    // total of 7, it is returned without a copy.
    if (!chunks.empty() && chunks.front().size() == total) return std::move(chunks.front());
    // Otherwise the chunks are copied in order into one buffer sized for the total: chunks of 3
    // and 4 bytes give 7.
    bytes::BytesMut joined(total);
    for (const auto& c : chunks) joined.put(c.span());
    return std::move(joined).freeze();
}

ByteStreamError::ByteStreamError(std::error_code code)
    : m_io(code), m_io_error(BoxError::from_message(code.message())) {}

fmt::FmtResult ByteStreamError::display(fmt::Formatter& f) const {
    return f.write_str(m_source ? "streaming error" : "IO error");
}

fmt::FmtResult ByteStreamError::render(fmt::Formatter& f) const {
    return f.debug_struct("Error")
        .field_with("kind",
                    [&](fmt::Formatter& ff) -> fmt::FmtResult {
                        if (m_source) return ff.debug_tuple("StreamingError").field(*m_source).finish();
                        return ff.debug_tuple("IoError")
                            .field_with([&](fmt::Formatter& g) {
                                return g.debug_struct("Os")
                                    .field("code", m_io.value())
                                    .field("message", m_io.message())
                                    .finish();
                            })
                            .finish();
                    })
        .finish();
}

const error::Error* ByteStreamError::source() const noexcept {
    // A streaming error's source takes precedence; otherwise the error made from the OS message is
    // returned, or null when there is none.
    if (m_source) return &m_source->get();
    return m_io_error ? &m_io_error->get() : nullptr;
}

tl::expected<std::optional<AggregatedBytes>, ByteStreamError> BodyCollector::poll(Context& cx) {
    // Keeps polling while chunks are ready, so a single call can collect many chunks.
    while (true) {
        Poll<Bytes> polled = m_body.poll_data(cx);
        if (auto* chunk = std::get_if<Bytes>(&polled)) {
            m_collected.push(std::move(*chunk));
            continue;
        }
        if (auto* err = std::get_if<BoxError>(&polled))
            return tl::unexpected(ByteStreamError::streaming(std::move(*err)));
        // An empty optional means "not yet": the chunks gathered so far stay in `m_collected` for
        // the next call.
        if (is_pending(polled)) return std::optional<AggregatedBytes>{};
        // On end, the collected chunks are moved out to the caller.
        return std::optional<AggregatedBytes>(std::move(m_collected));
    }
}

// Gives other code the same check of the environment variable, read again on each call.
bool signable_body_logging_enabled_now() { return signable_body_logging_enabled(); }

}  // namespace qel_wrenfold_types::body
