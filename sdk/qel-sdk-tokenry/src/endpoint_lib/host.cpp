#include "qel_sdk_tokenry/endpoint_lib/host.h"

namespace qel_sdk_tokenry::endpoint_lib::host {

namespace {

bool is_label_byte(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_valid_label(std::string_view label, DiagnosticCollector& collector) {
    if (label.empty() || label.size() > 63) {
        collector.report_error("host was too short or too long");
        return false;
    }
    if (label.front() == '-') {
        collector.report_error("cannot start with `-`");
        return false;
    }
    for (char c : label) {
        if (!is_label_byte(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

bool is_valid_host_label(std::string_view host, bool allow_dots, DiagnosticCollector& collector) {
    if (!allow_dots) return is_valid_label(host, collector);
    // Every dot starts a new label, so an empty text, a leading, trailing or doubled dot each make
    // an empty label, which fails.
    for (;;) {
        const auto dot = host.find('.');
        if (!is_valid_label(host.substr(0, dot), collector)) return false;
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

}  // namespace qel_sdk_tokenry::endpoint_lib::host
