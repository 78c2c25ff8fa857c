#include "qel_wrenfold_json/serialize.h"

#include "qel_wrenfold_json/escape.h"

namespace qel_wrenfold_json::serialize {

void JsonValueWriter::string(std::string_view text) {
    m_out->push_back('"');
    m_out->append(escape::escape_string(text).view());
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
