#include "utils/secret.h"

#include <cstring>

namespace varnhold::utils {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    std::memset(data, 0, size);
    // The barrier tells the compiler the zeroed memory is still observed.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace varnhold::utils
