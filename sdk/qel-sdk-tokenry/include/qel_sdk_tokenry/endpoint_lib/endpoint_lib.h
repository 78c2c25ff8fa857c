#pragma once

// The token service client's own instance of the endpoint library: its process-wide partition
// table, built when its first endpoint resolver is made.

#include "qel_sdk_tokenry/endpoint_lib/partition.h"

namespace qel_sdk_tokenry::endpoint_lib {

/** The token service client's table (log target "qel_sdk_tokenry::endpoint_lib"). */
partition::PartitionTableInstance& default_partition_resolver();

}  // namespace qel_sdk_tokenry::endpoint_lib
