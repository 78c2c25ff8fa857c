#include "qel_wrenfold_json/serialize.h"

#include <algorithm>

#include "qel_wrenfold_json/escape.h"

namespace qel_wrenfold_json::serialize {

void JsonValueWriter::string(std::string_view text) {
    m_out->push_back('"');
    // Escaped into the buffer a plain run and one escaped byte at a time, never as a whole copy on
    // the side: the text may be a secret that only the caller's buffer is to hold.
    while (!text.empty()) {
        const auto special = std::find_if(text.begin(), text.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b < 0x20 || b == '"' || b == '\\';
        });
        const auto plain = static_cast<std::size_t>(special - text.begin());
        m_out->append(text.substr(0, plain));
        if (plain == text.size()) break;
        m_out->append(escape::escape_string(text.substr(plain, 1)).view());
        text.remove_prefix(plain + 1);
    }
    m_out->push_back('"');
}

JsonObjectWriter JsonValueWriter::start_object() {
    m_out->push_back('{');
    return JsonObjectWriter(*m_out);
}

JsonArrayWriter JsonValueWriter::start_array() {
    m_out->push_back('[');
    return JsonArrayWriter(*m_out);
}

JsonValueWriter JsonObjectWriter::key(std::string_view name) {
    if (m_started) m_out->push_back(',');
    m_started = true;
    m_out->push_back('"');
    m_out->append(escape::escape_string(name).view());
    m_out->append("\":");
    return JsonValueWriter(*m_out);
}

void JsonObjectWriter::finish() { m_out->push_back('}'); }

JsonValueWriter JsonArrayWriter::value() {
    if (m_started) m_out->push_back(',');
    m_started = true;
    return JsonValueWriter(*m_out);
}

void JsonArrayWriter::finish() { m_out->push_back(']'); }

}  // namespace qel_wrenfold_json::serialize
