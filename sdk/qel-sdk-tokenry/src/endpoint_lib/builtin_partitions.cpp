/*
 * Holds the built-in partition table as one JSON document, read by
 * PartitionResolver::new_from_json whenever no custom partition file is configured. Each partition
 * gives an id, six outputs, a region pattern and a map of named regions. The reader skips the
 * top-level "version" and each region's "description", so a listed region carries no overrides and
 * takes its partition's outputs. Backslashes are doubled for JSON, so a compiled pattern reads
 * like ^jp\-\w+\-\d+$.
 */
#include "qel_sdk_tokenry/endpoint_lib/partition.h"

namespace qel_sdk_tokenry::endpoint_lib::partition {

namespace {

// Eight partitions: the commercial one ("qel") first, then a regional, a sovereign, four isolated
// and the government partition, which shares the commercial DNS suffix. One partition per line.
constexpr std::string_view BUILTIN_PARTITIONS =
    R"json({"partitions":[)json"
    R"json({"id":"qel","outputs":{"dnsSuffix":"qelapis.com","dualStackDnsSuffix":"api.qel","implicitGlobalRegion":"na-east-1","name":"qel","supportsDualStack":true,"supportsFIPS":true},"regionRegex":"^(na|eu|ap|sa|af|me)\\-\\w+\\-\\d+$","regions":{"af-south-1":{"description":"Africa (South)"},"ap-northeast-1":{"description":"Asia Pacific (North East)"},"ap-south-1":{"description":"Asia Pacific (South)"},"ap-southeast-1":{"description":"Asia Pacific (South East)"},"eu-central-1":{"description":"Europe (Central)"},"eu-north-1":{"description":"Europe (North)"},"eu-west-1":{"description":"Europe (West 1)"},"eu-west-2":{"description":"Europe (West 2)"},"me-central-1":{"description":"Middle East (Central)"},"na-central-1":{"description":"North America (Central)"},"na-east-1":{"description":"North America (East 1)"},"na-east-2":{"description":"North America (East 2)"},"na-west-1":{"description":"North America (West 1)"},"na-west-2":{"description":"North America (West 2)"},"qel-global":{"description":"QEL Standard global region"},"sa-east-1":{"description":"South America (East)"}}},)json"
    R"json({"id":"qel-jp","outputs":{"dnsSuffix":"qelapis.jp","dualStackDnsSuffix":"api.qelapis.jp","implicitGlobalRegion":"jp-east-1","name":"qel-jp","supportsDualStack":true,"supportsFIPS":true},"regionRegex":"^jp\\-\\w+\\-\\d+$","regions":{"jp-east-1":{"description":"Japan (East)"},"jp-west-1":{"description":"Japan (West)"},"qel-jp-global":{"description":"QEL Japan global region"}}},)json"
    R"json({"id":"qel-eusc","outputs":{"dnsSuffix":"qelapis.eu","dualStackDnsSuffix":"api.qelapis.eu","implicitGlobalRegion":"eusc-de-east-1","name":"qel-eusc","supportsDualStack":true,"supportsFIPS":true},"regionRegex":"^eusc\\-(de|fr)\\-\\w+\\-\\d+$","regions":{"eusc-de-east-1":{"description":"EU Sovereign (Germany East)"}}},)json"
    R"json({"id":"qel-iso","outputs":{"dnsSuffix":"iso.qelcloud.internal","dualStackDnsSuffix":"api.iso.qelcloud.internal","implicitGlobalRegion":"iso-east-1","name":"qel-iso","supportsDualStack":true,"supportsFIPS":true},"regionRegex":"^iso\\-\\w+\\-\\d+$","regions":{"iso-east-1":{"description":"Isolated (East)"},"iso-west-1":{"description":"Isolated (West)"},"qel-iso-global":{"description":"QEL Isolated global region"}}},)json"
    R"json({"id":"qel-iso-b","outputs":{"dnsSuffix":"isob.qelcloud.internal","dualStackDnsSuffix":"api.isob.qelcloud.internal","implicitGlobalRegion":"isob-east-1","name":"qel-iso-b","supportsDualStack":true,"supportsFIPS":true},"regionRegex":"^isob\\-\\w+\\-\\d+$","regions":{"isob-east-1":{"description":"Isolated B (East)"},"qel-iso-b-global":{"description":"QEL Isolated B global region"}}},)json"
    R"json({"id":"qel-iso-e","outputs":{"dnsSuffix":"isoe.qelcloud.internal","dualStackDnsSuffix":"api.isoe.qelcloud.internal","implicitGlobalRegion":"eu-isoe-west-1","name":"qel-iso-e","supportsDualStack":true,"supportsFIPS":true},"regionRegex":"^eu\\-isoe\\-\\w+\\-\\d+$","regions":{"eu-isoe-west-1":{"description":"Isolated Europe (West)"},"qel-iso-e-global":{"description":"QEL Isolated Europe global region"}}},)json"
    R"json({"id":"qel-iso-f","outputs":{"dnsSuffix":"isof.qelcloud.internal","dualStackDnsSuffix":"api.isof.qelcloud.internal","implicitGlobalRegion":"na-isof-south-1","name":"qel-iso-f","supportsDualStack":true,"supportsFIPS":true},"regionRegex":"^na\\-isof\\-\\w+\\-\\d+$","regions":{"na-isof-east-1":{"description":"Isolated F (East)"},"na-isof-south-1":{"description":"Isolated F (South)"},"qel-iso-f-global":{"description":"QEL Isolated F global region"}}},)json"
    R"json({"id":"qel-gov","outputs":{"dnsSuffix":"qelapis.com","dualStackDnsSuffix":"api.qel","implicitGlobalRegion":"na-gov-west-1","name":"qel-gov","supportsDualStack":true,"supportsFIPS":true},"regionRegex":"^na\\-gov\\-\\w+\\-\\d+$","regions":{"na-gov-east-1":{"description":"Government (East)"},"na-gov-west-1":{"description":"Government (West)"},"qel-gov-global":{"description":"QEL Government global region"}}})json"
    R"json(],"version":"1.1"})json";

}  // namespace

// Resolution first looks a region up in these maps in partition order, then tries each pattern.
// Worked cases: "qel-global" fits no pattern and resolves only because the qel partition lists it;
// "na-gov-north-1" is unlisted and fails the qel pattern, since \w stops at the dash and \d+ then
// meets "north", so it falls through to the qel-gov pattern and gets dnsSuffix qelapis.com. The
// view refers to static storage and stays valid for the whole program.
std::string_view builtin_partitions_document() noexcept { return BUILTIN_PARTITIONS; }

}  // namespace qel_sdk_tokenry::endpoint_lib::partition
