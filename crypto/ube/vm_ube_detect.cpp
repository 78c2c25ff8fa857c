// Virtual-machine clone detection through the system generation counter device: a 32-bit value,
// mapped read-only, that changes when the machine is cloned or restored from a snapshot.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "crypto/internal.h"
#include "crypto/ube/ube.h"

namespace qel::lc {

namespace {

enum vm_generation_state_value : int {
    VM_GENERATION_UNMAPPED = 0,  // the device exists but could not be opened or mapped
    VM_GENERATION_MAPPED = 1,
    VM_GENERATION_ABSENT = 2,
};

once_guard g_vm_generation_once = QEL_LC_ONCE_INIT;
int g_vm_generation_state = VM_GENERATION_UNMAPPED;
const volatile std::uint32_t* g_vm_generation_map = nullptr;
const char* g_device_path = "/dev/sysgenid";

void vm_generation_setup() {
    g_vm_generation_state = VM_GENERATION_ABSENT;
    struct stat info {};
    if (stat(g_device_path, &info) != 0) return;

    g_vm_generation_state = VM_GENERATION_UNMAPPED;
    const int fd = open(g_device_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* map = mmap(nullptr, sizeof(std::uint32_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return;
    g_vm_generation_map = static_cast<const volatile std::uint32_t*>(map);
    g_vm_generation_state = VM_GENERATION_MAPPED;
}

}  // namespace

const char* vm_generation_device_path() { return "/dev/sysgenid"; }

void vm_generation_set_device_path_for_testing(const char* path) { g_device_path = path; }

int vm_generation_available() {
    crypto_run_once(&g_vm_generation_once, vm_generation_setup);
    return g_vm_generation_state != VM_GENERATION_ABSENT ? 1 : 0;
}

int vm_generation_read(std::uint32_t* out) {
    crypto_run_once(&g_vm_generation_once, vm_generation_setup);
    switch (g_vm_generation_state) {
    case VM_GENERATION_MAPPED: *out = *g_vm_generation_map; return 1;
    case VM_GENERATION_ABSENT:
        // Without the device the machine's generation is constant.
        *out = 0;
        return 1;
    default: *out = 0; return 0;
    }
}

}  // namespace qel::lc
