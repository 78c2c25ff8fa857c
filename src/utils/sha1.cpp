/*
 * Computes a SHA-1 digest through OpenSSL's EVP interface and renders it as lower-case hex.
 */
#include "utils/sha1.h"

#include <openssl/evp.h>

#include "utils/exit_utilities.h"

namespace varnhold::utils {

std::string sha1_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-1 digests are 20 bytes; any other length or a failed call ends the program.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20)
        fatal_error("SHA-1 is not available from the system's libcrypto");
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte becomes two digits, high nibble first. For example, 0xAB gives "ab".
        out.push_back(k_hex[digest[i] >> 4]);
        out.push_back(k_hex[digest[i] & 15]);
    }
    return out;
}

}  // namespace varnhold::utils
