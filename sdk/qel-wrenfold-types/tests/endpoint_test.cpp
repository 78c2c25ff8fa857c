/*
 * Checks that the Endpoint builder keeps the URL, headers, properties and auth schemes it is
 * given, in order, and collects repeated header values under one name. It also checks that
 * EndpointAuthScheme::get returns the first entry whose key matches exactly. Finally, calling
 * build() without a URL must end the process through fatal with FATAL_EXIT_CODE. The debug-string
 * expectations pin the rendered form of both types.
 */
#include "qel_wrenfold_types/endpoint.h"
#include "qel_wrenfold_types/fatal.h"

#include <gtest/gtest.h>

namespace qel_wrenfold_types::endpoint {
namespace {

TEST(Endpoint, BuilderKeepsExactlyItsContents) {
    // A builder given only a URL yields empty maps and an empty scheme list, and the debug text
    // still prints every field, with {} for each map and [] for the list.
    const Endpoint bare = Endpoint::builder().url("https://tokenry.example").build();
    EXPECT_EQ(bare.url(), "https://tokenry.example");
    EXPECT_TRUE(bare.headers().empty());
    EXPECT_TRUE(bare.properties().empty());
    EXPECT_TRUE(bare.auth_schemes().empty());
    EXPECT_EQ(fmt::debug_string(bare),
              "Endpoint { url: \"https://tokenry.example\", headers: {}, properties: {}, auth_schemes: [] }");

    // The two header calls with the same name accumulate rather than replace: the check below
    // expects both values, "1" then "2".
    const Endpoint full = Endpoint::builder()
                              .url("https://sso.example/path")
                              .header("x-a", "1")
                              .header("x-a", "2")
                              .property("flag", Document::boolean(true))
                              .auth_scheme(EndpointAuthScheme("A", 2).put("signingName", "tokenry"))
                              .auth_scheme(EndpointAuthScheme("B", 0))
                              .build();
    EXPECT_EQ(full.headers().at("x-a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(full.properties().at("flag"), Document::boolean(true));
    // ASSERT rather than EXPECT because the next lines index [0] and [1], which a shorter list
    // would overrun.
    ASSERT_EQ(full.auth_schemes().size(), 2u);
    EXPECT_EQ(full.auth_schemes()[0].name(), "A");
    EXPECT_EQ(full.auth_schemes()[1].name(), "B");
    // The scheme's properties render as a list of (key, value) pairs with the value tagged by its
    // kind; the number passed to the constructor does not appear in this text.
    EXPECT_EQ(fmt::debug_string(full.auth_schemes()[0]),
              "EndpointAuthScheme { name: \"A\", properties: [(\"signingName\", String(\"tokenry\"))] }");
}

TEST(EndpointAuthScheme, GetTakesTheFirstExactMatch) {
    EndpointAuthScheme scheme("sealwright", 3);
    // put returns the scheme so calls chain, and the repeated key stays as two entries, so get
    // must pick the earlier one, eu-west-1.
    scheme.put("signingRegion", "eu-west-1").put("signingRegion", "us-east-1").put("signingName", "tokenry");
    ASSERT_NE(scheme.get("signingRegion"), nullptr);
    EXPECT_EQ(*scheme.get("signingRegion")->as_string(), "eu-west-1");
    // Key matching is case-sensitive: the lower-case spelling finds nothing, just like an absent
    // key.
    EXPECT_EQ(scheme.get("signingregion"), nullptr);
    EXPECT_EQ(scheme.get("absent"), nullptr);
}

TEST(EndpointDeathTest, BuildingWithoutAUrlIsACallerError) {
    // EXPECT_EXIT runs the statement in a child process and matches the regex against what it
    // writes to stderr; the (void) discards the unused build() result.
    EXPECT_EXIT((void)Endpoint::builder().header("x", "y").build(), testing::ExitedWithCode(fatal::FATAL_EXIT_CODE),
                "URL was unset");
}

}  // namespace
}  // namespace qel_wrenfold_types::endpoint
