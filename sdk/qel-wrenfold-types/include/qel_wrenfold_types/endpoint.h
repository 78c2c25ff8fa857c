#pragma once

// The result of endpoint resolution: where an operation's request goes (URL and the headers it must
// carry), free-form properties, and the auth schemes the endpoint asks for, in the resolver's order.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel_wrenfold_types/document.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::endpoint {

using document::Document;

/** An auth scheme of an endpoint: its name and an ordered list of properties (the first of a name wins). */
class EndpointAuthScheme final {
public:
    /** A scheme named `name` with room for `capacity` properties. */
    EndpointAuthScheme(std::string name, std::size_t capacity) : m_name(std::move(name)) {
        m_properties.reserve(capacity);
    }

    /** Appends (name, String document holding a copy of `value`). */
    EndpointAuthScheme& put(std::string_view name, std::string_view value) & {
        m_properties.emplace_back(std::string(name), Document::from_text(value));
        return *this;
    }
    EndpointAuthScheme&& put(std::string_view name, std::string_view value) && {
        put(name, value);
        return std::move(*this);
    }

    /** The document of the first property named exactly `name` (byte for byte), or null. */
    const Document* get(std::string_view name) const noexcept {
        for (const auto& [key, value] : m_properties) {
            if (key == name) return &value;
        }
        return nullptr;
    }

    const std::string& name() const noexcept { return m_name; }
    const std::vector<std::pair<std::string, Document>>& properties() const noexcept { return m_properties; }

    friend bool operator==(const EndpointAuthScheme&, const EndpointAuthScheme&) = default;

    /** "EndpointAuthScheme { name: \"..\", properties: [(\"k\", String(\"v\")), ..] }" */
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("EndpointAuthScheme").field("name", m_name).field("properties", m_properties).finish();
    }

private:
    std::string m_name;
    std::vector<std::pair<std::string, Document>> m_properties;
};

class Endpoint final {
public:
    using Headers = std::unordered_map<std::string, std::vector<std::string>>;
    using Properties = std::unordered_map<std::string, Document>;

    class Builder;
    /** An empty URL, no headers, no properties, no auth schemes. */
    static Builder builder();

    const std::string& url() const noexcept { return m_url; }
    /** Header name to the values the request must carry (iteration order is not defined). */
    const Headers& headers() const noexcept { return m_headers; }
    const Properties& properties() const noexcept { return m_properties; }
    const std::vector<EndpointAuthScheme>& auth_schemes() const noexcept { return m_auth_schemes; }

    friend bool operator==(const Endpoint&, const Endpoint&) = default;

    /** "Endpoint { url, headers, properties, auth_schemes }" */
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Endpoint")
            .field("url", m_url)
            .field("headers", m_headers)
            .field("properties", m_properties)
            .field("auth_schemes", m_auth_schemes)
            .finish();
    }

private:
    Endpoint() = default;

    std::string m_url;
    Headers m_headers;
    Properties m_properties;
    std::vector<EndpointAuthScheme> m_auth_schemes;
};

class Endpoint::Builder final {
public:
    Builder& url(std::string url) {
        m_endpoint.m_url = std::move(url);
        return *this;
    }
    /** Adds one value under a header name (several values may share a name). */
    Builder& header(std::string name, std::string value) {
        m_endpoint.m_headers[std::move(name)].push_back(std::move(value));
        return *this;
    }
    Builder& property(std::string name, Document value) {
        m_endpoint.m_properties.insert_or_assign(std::move(name), std::move(value));
        return *this;
    }
    /** Appends an auth scheme after those already added. */
    Builder& auth_scheme(EndpointAuthScheme scheme) {
        m_endpoint.m_auth_schemes.push_back(std::move(scheme));
        return *this;
    }
    /** The endpoint with exactly these contents; a URL that was never set ends the program ("URL was unset"). */
    Endpoint build() &&;
    Endpoint build() const&;

private:
    Endpoint m_endpoint;
};

inline Endpoint::Builder Endpoint::builder() { return Builder(); }

}  // namespace qel_wrenfold_types::endpoint
