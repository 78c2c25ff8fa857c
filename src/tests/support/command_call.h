#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/table.h"

namespace varnhold::test {

/** One answered call: the JSON value of the success or of the error. */
struct CallResult {
    bool ok = false;
    nlohmann::ordered_json value;
};

/** An answer's string as it stands, any other value as compact JSON. */
inline std::string answer_text(const CallResult& r) {
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

/** Calls a command from the main window's local page as the bridge does, and waits for its one answer. */
inline CallResult call_command(commands::Handler handler, const std::string& command, const std::string& args_json) {
    auto answered = std::make_shared<std::promise<shell::Answer>>();
    auto future = answered->get_future();
    handler.handle(shell::Invocation{command, args_json, "main", "varnhold://localhost/", false},
                   shell::Responder([answered](shell::Answer a) { answered->set_value(std::move(a)); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << command;
    const shell::Answer a = future.get();
    return {a.ok, nlohmann::ordered_json::parse(a.json)};
}

}  // namespace varnhold::test
