#pragma once

// The single sign-on portal client's own instance of the endpoint library: its process-wide
// partition table, built when its first endpoint resolver is made, apart from every other client's.

#include "qel_sdk_tokenry/endpoint_lib/partition.h"

namespace qel_sdk_sso::endpoint_lib {

namespace partition = qel_sdk_tokenry::endpoint_lib::partition;

/** The portal client's table (log target "qel_sdk_sso::endpoint_lib"). */
partition::PartitionTableInstance& default_partition_resolver();

}  // namespace qel_sdk_sso::endpoint_lib
