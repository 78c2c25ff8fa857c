/*
 * Gives every caller the same partition table, built on first call.
 */
#include "qel_sdk_ssooidc/endpoint_lib.h"

namespace qel_sdk_ssooidc::endpoint_lib {

partition::PartitionTableInstance& default_partition_resolver() {
    static partition::PartitionTableInstance instance("qel_sdk_ssooidc::endpoint_lib");
    return instance;
}

}  // namespace qel_sdk_ssooidc::endpoint_lib
