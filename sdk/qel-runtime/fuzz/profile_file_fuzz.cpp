// libFuzzer target: the profile-file parser and the section merge over arbitrary bytes. Any input
// must give a section set or an error with a line number inside the file, never a crash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel_runtime/profile/section.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = qel_runtime::profile::warn_config_not_utf8("fuzz", bytes);
    const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;

    auto raw = qel_runtime::profile::parse::parse_profile_file(text, "fuzz");
    if (!raw && (raw.error().location().line_number == 0 || raw.error().location().line_number > lines)) std::abort();

    for (const auto kind :
         {qel_runtime::profile::EnvConfigFileKind::Config, qel_runtime::profile::EnvConfigFileKind::Credentials}) {
        qel_runtime::profile::Source source;
        source.files.push_back({kind, std::string("fuzz"), text});
        auto sections = qel_runtime::profile::EnvConfigSections::parse(source);
        if (sections.has_value() != raw.has_value()) std::abort();
        if (sections) (void)sections->get("region");
    }
    return 0;
}
