/*
 * Tests the capture cell that passes connection metadata from the HTTP side to interceptors.
 * Without a loader, each get logs a message and returns nothing. Copies share one loader, so a
 * retriever set on either copy answers gets on both, and a later retriever replaces the earlier
 * one for every copy. The display text of connector metadata is checked with and without a
 * version.
 */
#include "qel_wrenfold_runtime_api/client/connection.h"

#include <gtest/gtest.h>

#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime_api::client::connection {
namespace {

using qel_wrenfold_types::fmt::debug_string;
using qel_wrenfold_types::fmt::display_string;

TEST(CaptureWrenfoldConnection, WithoutALoaderGetLogsAndReturnsNone) {
    auto capture = std::make_shared<qel_wrenfold_types::tracing::CaptureSubscriber>();
    qel_wrenfold_types::tracing::ScopedSubscriber scope(capture);
    CaptureWrenfoldConnection cell;
    EXPECT_FALSE(cell.get());
    EXPECT_FALSE(cell.get());
    // Each of the two gets logs once, so the message is counted twice.
    EXPECT_EQ(capture->count_containing("no loader was set on the CaptureWrenfoldConnection"), 2u);
    EXPECT_EQ(debug_string(cell), "CaptureWrenfoldConnection");
}

TEST(CaptureWrenfoldConnection, ClonesShareTheLoader) {
    CaptureWrenfoldConnection interceptor_side;
    CaptureWrenfoldConnection http_side = interceptor_side;  // the request's extension copy
    int poisoned = 0;
    http_side.set_connection_retriever([&]() -> std::optional<ConnectionMetadata> {
        return ConnectionMetadata::builder()
            .is_proxied(true)
            .remote_addr({"127.0.0.1", 8443})
            .local_addr({"127.0.0.1", 50000})
            .poison_fn([&] { ++poisoned; })
            .build();
    });
    // The retriever was set through http_side, yet the copy made earlier sees it.
    auto meta = interceptor_side.get();
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->is_proxied());
    EXPECT_EQ(debug_string(*meta),
              "WrenfoldConnection { is_proxied: true, remote_addr: Some(127.0.0.1:8443), local_addr: "
              "Some(127.0.0.1:50000) }");
    // poison runs the function given to the builder, which shows here as the counter reaching 1.
    meta->poison();
    EXPECT_EQ(poisoned, 1);

    http_side.set_connection_retriever([] { return std::optional<ConnectionMetadata>{}; });  // replaces the first
    EXPECT_FALSE(interceptor_side.get());
}

TEST(ConnectorMetadata, Display) {
    // The version, when present, is appended to the name after a hyphen.
    EXPECT_EQ(display_string(ConnectorMetadata("beast", "1.x")), "http#beast-1.x");
    EXPECT_EQ(display_string(ConnectorMetadata("beast", std::nullopt)), "http#beast");
}

}  // namespace
}  // namespace qel_wrenfold_runtime_api::client::connection
