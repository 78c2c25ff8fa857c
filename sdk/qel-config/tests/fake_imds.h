#pragma once

// A scripted instance-metadata service on 127.0.0.1: tokens are issued by PUT and required on every
// GET; a path without a script answers 404, as on a machine without a role.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_endpoint.h"
#include "qel_config/imds/client.h"

namespace qel_config::testing {

/**
 * The service: a token PUT with a TTL, then GETs that must carry a token it issued. Paths answer
 * from a script (the last entry repeats); tokens are numbered.
 */
class FakeImds {
public:
    FakeImds() : endpoint([this](const FakeRequest& r) { return answer(r); }) {}

    void script(const std::string& path, std::vector<FakeResponse> responses) {
        std::lock_guard lock(mutex);
        paths[path] = std::move(responses);
    }
    void token_reply(FakeResponse reply) {
        std::lock_guard lock(mutex);
        token_override = std::move(reply);
    }
    std::vector<FakeRequest> requests() const { return endpoint.requests(); }
    std::size_t count(const std::string& method) const {
        std::size_t n = 0;
        for (const auto& r : requests()) n += r.method == method;
        return n;
    }
    std::string url() const { return endpoint.url(); }

private:
    FakeResponse answer(const FakeRequest& r) {
        std::lock_guard lock(mutex);
        if (r.method == "PUT" && r.target == "/latest/api/token") {
            if (token_override) return *token_override;
            const std::string* ttl = r.header(std::string(imds::client::TOKEN_TTL_HEADER));
            return FakeResponse{200,
                                {{std::string(imds::client::TOKEN_TTL_HEADER), ttl ? *ttl : "0"}},
                                "token-" + std::to_string(++tokens)};
        }
        const std::string* token = r.header(std::string(imds::client::TOKEN_HEADER));
        if (token == nullptr || token->rfind("token-", 0) != 0) return FakeResponse{401, {}, "no token"};
        auto it = paths.find(r.target);
        if (it == paths.end()) return FakeResponse{404, {}, "not found"};
        auto& queue = it->second;
        FakeResponse next = queue.front();
        if (queue.size() > 1) queue.erase(queue.begin());
        return next;
    }

    mutable std::mutex mutex;
    std::map<std::string, std::vector<FakeResponse>> paths;
    std::optional<FakeResponse> token_override;
    int tokens = 0;
    FakeEndpoint endpoint;
};

}  // namespace qel_config::testing
