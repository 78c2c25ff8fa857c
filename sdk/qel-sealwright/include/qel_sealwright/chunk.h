#pragma once

// Chunk and trailer signing: each signature chains to the one before it, starting from the
// request's signature.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "qel_sealwright/sign.h"
#include "qel_wrenfold_types/http/headers.h"

namespace qel_sealwright {

/** Signs the chunks and the trailer of one body, in wire order. */
class ChunkSigner {
public:
    virtual ~ChunkSigner() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual tl::expected<std::string, SigningError> sign_chunk(std::span<const std::uint8_t> chunk) = 0;
    virtual tl::expected<std::string, SigningError> sign_trailer(const qel_wrenfold_types::http::Headers& trailers) = 0;
};

/** A clock read once per signature; the request signer fixes it at the request's signing time. */
using TimeSource = std::function<DateTime()>;

class SealwrightMessageSigner final : public ChunkSigner {
public:
    SealwrightMessageSigner(std::string running_signature, Identity identity, std::string signing_region,
                            std::string signing_name, TimeSource time, SigningSettings signing_settings)
        : m_running_signature(std::move(running_signature)),
          m_identity(std::move(identity)),
          m_signing_region(std::move(signing_region)),
          m_signing_name(std::move(signing_name)),
          m_time(std::move(time)),
          m_signing_settings(std::move(signing_settings)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override;
    tl::expected<std::string, SigningError> sign_chunk(std::span<const std::uint8_t> chunk) override;
    tl::expected<std::string, SigningError> sign_trailer(const qel_wrenfold_types::http::Headers& trailers) override;

    const std::string& running_signature() const noexcept { return m_running_signature; }

private:
    SigningParams message_signing_params() const;

    std::string m_running_signature;
    Identity m_identity;
    std::string m_signing_region;
    std::string m_signing_name;
    TimeSource m_time;
    SigningSettings m_signing_settings;
};

/**
 * The sending end of an unbounded channel of chunk signers, behind a lock so several operations can
 * share it. `send` hands the signer back when the receiving end is gone.
 */
class ChunkSignerSender final {
public:
    class Receiver;
    /** A connected sender and receiver. */
    static std::pair<ChunkSignerSender, Receiver> channel();

    tl::expected<void, std::unique_ptr<ChunkSigner>> send(std::unique_ptr<ChunkSigner> signer) const;
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("ChunkSignerSender"); }

private:
    struct Shared {
        std::mutex mutex;
        std::deque<std::unique_ptr<ChunkSigner>> queue;
        bool receiver_alive = true;
    };
    explicit ChunkSignerSender(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

/** The receiving end: the body that signs the chunks takes its signer here. */
class ChunkSignerSender::Receiver final {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();

    /** The next signer sent, if any. */
    std::unique_ptr<ChunkSigner> try_recv();

private:
    friend class ChunkSignerSender;
    explicit Receiver(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

/** The string to sign of one chained piece: algorithm, timestamp, scope, previous signature, payload. */
std::string chained_string_to_sign(std::string_view algorithm, const DateTime& time, std::string_view region,
                                   std::string_view name, std::string_view previous_signature,
                                   std::string_view payload);

}  // namespace qel_sealwright
