#pragma once

namespace varnhold::utils {

/** Whether the system's CA bundle exists (checked by running `ls` on it); logs an error when not. */
bool ca_certs_exist();

}  // namespace varnhold::utils
