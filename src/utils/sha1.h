#pragma once

#include <string>
#include <string_view>

namespace varnhold::utils {

/** SHA-1 (FIPS 180-4) of the bytes, as 40 lower-case hexadecimal digits; names files, secures nothing. */
std::string sha1_hex(std::string_view data);

}  // namespace varnhold::utils
