/*
 * Signs the pieces of a streamed body as a chain: each chunk or trailer signature is an HMAC over
 * a string to sign that contains the previous signature. SealwrightMessageSigner keeps that
 * running signature between calls, so chunks and then the trailer must be signed in stream order.
 * Signing parameters are rebuilt from stored fields on every call, taking a fresh time from
 * m_time. ChunkSignerSender and its Receiver share a mutex-guarded queue that hands ChunkSigner
 * objects across; once the Receiver is destroyed, sends return the signer.
 */
#include "qel_sealwright/chunk.h"

#include "qel_sealwright/digest.h"
#include "qel_sealwright/text.h"
#include "qel_wrenfold_types/fatal.h"

namespace qel_sealwright {
namespace {

// Derives the signing key anew on every call; an identity without credentials is fatal here rather
// than an error.
std::string chained_signature(std::string_view algorithm, std::string_view previous, const SigningParams& params,
                              std::string_view payload) {
    const Credentials* creds = params.identity->as_credentials();
    if (creds == nullptr) qel_wrenfold_types::fatal::fatal("identity must contain credentials");
    const auto key = derive_signing_key(creds->secret_access_key.expose(), params.time, params.region, params.name);
    return calculate_signature(
        key, chained_string_to_sign(algorithm, params.time, params.region, params.name, previous, payload));
}

}  // namespace

std::string chained_string_to_sign(std::string_view algorithm, const DateTime& time, std::string_view region,
                                   std::string_view name, std::string_view previous_signature,
                                   std::string_view payload) {
    // The chained part forms the last line of the string to sign: the previous signature, a line
    // feed, then the payload.
    return string_to_sign(time, region, name, std::string(previous_signature) + "\n" + std::string(payload), algorithm);
}

SigningParams SealwrightMessageSigner::message_signing_params() const {
    auto params = SigningParams::builder()
                      .identity(m_identity)
                      .region(m_signing_region)
                      .name(m_signing_name)
                      .time(m_time())
                      .settings(m_signing_settings)
                      .build();
    if (!params) qel_wrenfold_types::fatal::fatal("all signing parameters are set");
    return std::move(*params);
}

tl::expected<std::string, SigningError> SealwrightMessageSigner::sign_chunk(std::span<const std::uint8_t> chunk) {
    const SigningParams params = message_signing_params();
    // The payload is the hash of the empty string, a line feed, then the hash of the chunk; an
    // empty chunk makes both hashes equal.
    const std::string payload =
        digest::sha256_hex("") + "\n" +
        digest::sha256_hex(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    // The result replaces the running signature, so the next chunk or trailer chains on it.
    m_running_signature = chained_signature("QEL4-HMAC-SHA256-PAYLOAD", m_running_signature, params, payload);
    return m_running_signature;
}

tl::expected<std::string, SigningError> SealwrightMessageSigner::sign_trailer(
    const qel_wrenfold_types::http::Headers& trailers) {
    const SigningParams params = message_signing_params();
    // Trailers are hashed in their canonical text form, so their order and spacing as sent do not
    // change the signature.
    const std::string payload = digest::sha256_hex(text::canonical_trailer_headers(trailers));
    m_running_signature = chained_signature("QEL4-HMAC-SHA256-TRAILER", m_running_signature, params, payload);
    return m_running_signature;
}

std::pair<ChunkSignerSender, ChunkSignerSender::Receiver> ChunkSignerSender::channel() {
    auto shared = std::make_shared<Shared>();
    return {ChunkSignerSender(shared), Receiver(shared)};
}

tl::expected<void, std::unique_ptr<ChunkSigner>> ChunkSignerSender::send(std::unique_ptr<ChunkSigner> signer) const {
    const std::lock_guard lock(m_shared->mutex);
    // When no receiver remains, the signer is handed back so the caller keeps ownership.
    if (!m_shared->receiver_alive) return tl::unexpected(std::move(signer));
    m_shared->queue.push_back(std::move(signer));
    return {};
}

ChunkSignerSender::Receiver::~Receiver() {
    // A Receiver with no shared state has nothing to close.
    if (!m_shared) return;
    const std::lock_guard lock(m_shared->mutex);
    // From now on every send fails, and queued signers are destroyed here.
    m_shared->receiver_alive = false;
    m_shared->queue.clear();
}

std::unique_ptr<ChunkSigner> ChunkSignerSender::Receiver::try_recv() {
    const std::lock_guard lock(m_shared->mutex);
    // Non-blocking: returns nullptr when nothing is queued, otherwise the oldest signer.
    if (m_shared->queue.empty()) return nullptr;
    auto signer = std::move(m_shared->queue.front());
    m_shared->queue.pop_front();
    return signer;
}

fmt::FmtResult SealwrightMessageSigner::render(fmt::Formatter& f) const {
    return f.debug_struct("SealwrightMessageSigner")
        .field("running_signature", m_running_signature)
        .field("identity", m_identity)
        .field("signing_region", m_signing_region)
        .field("signing_name", m_signing_name)
        .field_with("time", [](fmt::Formatter& ff) { return ff.write_str("TimeSource"); })
        .field("signing_settings", m_signing_settings)
        .finish();
}

}  // namespace qel_sealwright
