/*
 * Reports whether the configured CA bundle exists. It counts the bundle as present only when `ls`
 * on it could run and exited successfully; otherwise it logs an error and returns false.
 */
#include "utils/cert_utilities.h"

#include <string>

#include "app_config.h"
#include "logging.h"
#include "utils/process.h"

namespace varnhold::utils {

bool ca_certs_exist() {
    const std::string bundle(app_config::CA_BUNDLE_PATH);
    if (auto out = run_program("ls", {bundle}); out && out->success()) return true;
    logging::error("varnhold::utils::cert_utilities", bundle + " does not exist");
    return false;
}

}  // namespace varnhold::utils
