#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace varnhold::utils {

/**
 * Replaces the file at `path` with `content` so that readers see the old or the new content and
 * never a part: the content goes to a new file in the same directory (created with `mode` less the
 * file-creation mask), is flushed to disk and renamed over `path`. The error is the system's
 * description, "<text> (os error N)".
 */
tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                      mode_t mode = 0666);

/** Reads a whole file; the error is the system's description, "<text> (os error N)". */
tl::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace varnhold::utils
