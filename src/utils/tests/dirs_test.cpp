#include "utils/dirs.h"

#include <gtest/gtest.h>

#include "utils/tests/test_env.h"

namespace varnhold::utils {
namespace {

TEST(Dirs, CacheAndConfigFollowXdgAndOverrides) {
    test::ScopedEnv env;
    env.set("HOME", "/home/alice");
    env.unset("XDG_CACHE_HOME");
    env.unset("XDG_CONFIG_HOME");
    env.unset("CONFIG_DIR_OVERRIDE");
    env.unset("HOME_DIR_OVERRIDE");
    EXPECT_EQ(cache_dir(), "/home/alice/.cache/com.quellora.varnhold");
    EXPECT_EQ(config_dir(), "/home/alice/.config/com.quellora.varnhold");
    EXPECT_EQ(app_home_dir(), "/home/alice");

    env.set("XDG_CACHE_HOME", "/xdg/cache");
    env.set("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(cache_dir(), "/xdg/cache/com.quellora.varnhold");
    EXPECT_EQ(config_dir(), "/xdg/config/com.quellora.varnhold");

    // A relative XDG value is ignored, as the base-directory rules say.
    env.set("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(cache_dir(), "/home/alice/.cache/com.quellora.varnhold");

    env.set("CONFIG_DIR_OVERRIDE", "/elsewhere/conf");
    env.set("HOME_DIR_OVERRIDE", "/elsewhere/home");
    EXPECT_EQ(config_dir(), "/elsewhere/conf");
    EXPECT_EQ(app_home_dir(), "/elsewhere/home");
    EXPECT_EQ(cache_dir(), "/home/alice/.cache/com.quellora.varnhold");  // the home override plays no part here

    env.set("CONFIG_DIR_OVERRIDE", "");  // set and empty: used unchanged
    EXPECT_EQ(config_dir(), "");
    env.set("HOME_DIR_OVERRIDE", "\xFF\xFE");  // not valid Unicode: ignored
    EXPECT_EQ(app_home_dir(), "/home/alice");
}

}  // namespace
}  // namespace varnhold::utils
