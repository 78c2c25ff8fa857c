/*
 * Maps whole pages covering the requested length plus one extra, makes that final page
 * inaccessible, and places the data pointer so the buffer ends exactly where the guard page
 * begins. Copying is disabled so only one object unmaps the region.
 */
#pragma once

// A buffer whose last byte sits right before an inaccessible page: any read or write past the
// end faults at once.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace qel::lc::testing {

class guarded_buffer {
public:
    explicit guarded_buffer(std::size_t length) : m_length(length) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // With 4096-byte pages, a length of 5000 rounds up to 2 data pages plus 1 guard page,
        // giving 3 pages.
        m_pages = (length + page - 1) / page + 1;
        m_map_len = m_pages * page;
        void* map = mmap(nullptr, m_map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
        m_map = static_cast<std::uint8_t*>(map);
        if (mprotect(m_map + m_map_len - page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        // The start is usually not page-aligned, so only overruns past the end fault, not
        // underruns.
        m_data = m_map + m_map_len - page - length;
    }
    ~guarded_buffer() { munmap(m_map, m_map_len); }
    guarded_buffer(const guarded_buffer&) = delete;
    guarded_buffer& operator=(const guarded_buffer&) = delete;

    std::uint8_t* data() { return m_data; }
    std::size_t size() const { return m_length; }

private:
    std::size_t m_length;
    std::size_t m_pages = 0;
    std::size_t m_map_len = 0;
    std::uint8_t* m_map = nullptr;
    std::uint8_t* m_data = nullptr;
};

}  // namespace qel::lc::testing
