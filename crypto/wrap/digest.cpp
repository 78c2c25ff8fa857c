/*
 * SHA-1 and SHA-2 digests, one-shot or streaming. Each algorithm constant carries a one-shot
 * function and an id, and digest_descriptor maps the id to the library descriptor. A DigestContext
 * wraps the library context and counts the bytes fed to it, to enforce the input limit. Finishing
 * consumes the context, and cloning copies both the library state and the count. Failure to
 * initialise, finish or clone is fatal; only an update can return an error.
 */
#include "qel_lc/wrap/digest.h"

#include <limits>
#include <string>
#include <utility>

#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/mem/mem.h"

namespace qel::lc::wrap {

namespace {

// The cap is 2^64-1 bytes, the largest count a 64-bit counter can hold.
constexpr std::uint64_t MAX_INPUT = std::numeric_limits<std::uint64_t>::max();

std::uint8_t* sha1_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
    sha1_state state;
    sha1_init(&state);
    sha1_update(&state, data, length);
    sha1_final(out, &state);
    // The hash state is wiped so no intermediate state is left behind on the stack.
    mem_cleanse(&state, sizeof(state));
    return out;
}

}  // namespace

// The id field (1 to 4) is what digest_descriptor switches on to pick the library descriptor.
const DigestAlgorithm SHA1 = {sha1_oneshot, 20, 20, 64, MAX_INPUT, 1, "SHA1"};
const DigestAlgorithm SHA256 = {sha256_oneshot, 32, 32, 64, MAX_INPUT, 2, "SHA256"};
const DigestAlgorithm SHA384 = {sha384_oneshot, 48, 64, 128, MAX_INPUT, 3, "SHA384"};
const DigestAlgorithm SHA512 = {sha512_oneshot, 64, 64, 128, MAX_INPUT, 4, "SHA512"};

const EVP_MD* digest_descriptor(const DigestAlgorithm& algorithm) {
    const EVP_MD* md = nullptr;
    switch (algorithm.id) {
    case 1: md = evp_sha1(); break;
    case 2: md = evp_sha256(); break;
    case 3: md = evp_sha384(); break;
    case 4: md = evp_sha512(); break;
    default: break;
    }
    // An id outside 1 to 4 is fatal, and the message includes the algorithm's display name.
    if (md == nullptr) fatal(std::string(fatal_text::DIGEST_NOT_FOUND) + std::string(algorithm.display_name));
    return md;
}

// The context is zeroed so that the destructor's cleanup always sees a defined state, even if init
// never ran.
DigestContext::DigestContext(const DigestAlgorithm& algorithm) noexcept : m_algorithm(&algorithm) {
    evp_md_ctx_zero(&m_ctx);
}

DigestContext::DigestContext(DigestContext&& other) noexcept
    : m_algorithm(other.m_algorithm), m_ctx(other.m_ctx), m_count(other.m_count), m_max_reached(other.m_max_reached) {
    // The library context is plain data with owned pointers: the source gives them up.
    evp_md_ctx_zero(&other.m_ctx);
}

// The object's own context is cleaned first, then the source's context is taken over and the
// source is zeroed so it is not cleaned twice.
DigestContext& DigestContext::operator=(DigestContext&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_cleanup(&m_ctx);
        m_algorithm = other.m_algorithm;
        m_ctx = other.m_ctx;
        m_count = other.m_count;
        m_max_reached = other.m_max_reached;
        evp_md_ctx_zero(&other.m_ctx);
    }
    return *this;
}

DigestContext::~DigestContext() { EVP_MD_CTX_cleanup(&m_ctx); }

DigestContext digest_context_new(const DigestAlgorithm& algorithm) {
    wrapper_init();
    DigestContext ctx(algorithm);
    // A failed init is treated as impossible: the context is cleaned up and the process stops.
    if (EVP_DigestInit_ex(&ctx.m_ctx, digest_descriptor(algorithm), nullptr) != 1) {
        EVP_MD_CTX_cleanup(&ctx.m_ctx);
        fatal(fatal_text::INFALLIBLE);
    }
    return ctx;
}

// The wrap check catches overflow: with m_count at 2^64-10, adding 20 wraps total to 9, which is
// below m_count, so the update is refused. The count is advanced before the library update, so a
// failed library update still counts its bytes.
tl::expected<void, Unspecified> digest_context_update(DigestContext& ctx, std::span<const std::uint8_t> data) {
    const std::uint64_t length = data.size();
    const std::uint64_t total = ctx.m_count + length;
    if (total < ctx.m_count || total > ctx.m_algorithm->max_input_len) return tl::make_unexpected(Unspecified{});
    ctx.m_count = total;
    if (total == ctx.m_algorithm->max_input_len) ctx.m_max_reached = true;
    if (evp_digest_update(&ctx.m_ctx, data.data(), data.size()) != 1) return tl::make_unexpected(Unspecified{});
    return {};
}

Digest digest_context_finish(DigestContext&& ctx) {
    Digest out;
    out.algorithm = ctx.m_algorithm;
    const int ok = EVP_DigestFinal(&ctx.m_ctx, out.value.data(), nullptr);
    EVP_MD_CTX_cleanup(&ctx.m_ctx);
    // Cleanup runs before the fatal check, so the context is released even though failure ends the
    // process.
    if (ok != 1) fatal("EVP_DigestFinal failed");
    return out;
}

// The copy also carries the byte count and the max-reached flag, so both contexts enforce the same
// remaining limit.
DigestContext digest_context_clone(const DigestContext& ctx) {
    DigestContext copy(*ctx.m_algorithm);
    if (EVP_MD_CTX_copy(&copy.m_ctx, &ctx.m_ctx) != 1) fatal(fatal_text::DIGEST_CLONE, fatal_text::DIGEST_CLONE_CAUSE);
    copy.m_count = ctx.m_count;
    copy.m_max_reached = ctx.m_max_reached;
    return copy;
}

Digest digest_oneshot(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> data) {
    wrapper_init();
    Digest out;
    out.algorithm = &algorithm;
    // The algorithm's own function is called directly, with no context and no input-length check.
    algorithm.one_shot(data.data(), data.size(), out.value.data());
    return out;
}

}  // namespace qel::lc::wrap
