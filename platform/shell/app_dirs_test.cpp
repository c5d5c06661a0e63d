/*
 * Checks that resolve_app_dirs derives the data and configuration folders from an injected
 * environment lookup rather than the real process environment. It also checks that identifiers
 * which are empty, a parent reference or contain a slash are refused.
 */
#include "platform/shell/app_dirs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace selvras {
namespace {

TEST(AppDirs, XdgFoldersWhenAbsoluteElseTheHomeDefaults) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string data;
        std::string config;
    };
    // With HOME alone, the folders are HOME/.local/share/<id> and HOME/.config/<id>; an absolute
    // XDG value replaces that base outright.
    const Case cases[] = {
        {{{"HOME", "/home/dj"}}, "/home/dj/.local/share/com.selvra.desktop", "/home/dj/.config/com.selvra.desktop"},
        {{{"HOME", "/home/dj"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CONFIG_HOME", "/conf"}},
         "/data/com.selvra.desktop",
         "/conf/com.selvra.desktop"},
        // Relative or empty XDG values are ignored.
        {{{"HOME", "/home/dj"}, {"XDG_DATA_HOME", "relative"}, {"XDG_CONFIG_HOME", ""}},
         "/home/dj/.local/share/com.selvra.desktop",
         "/home/dj/.config/com.selvra.desktop"},
    };
    for (const Case& c : cases) {
        // Each case's map serves as the whole environment: a name it lacks reads as unset
        // (nullptr), and the returned pointer stays valid because the case outlives the call.
        auto dirs = resolve_app_dirs("com.selvra.desktop", [&](const char* name) -> const char* {
            auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        ASSERT_TRUE(dirs.has_value()) << dirs.error();
        EXPECT_EQ(dirs->data, c.data);
        EXPECT_EQ(dirs->config, c.config);
    }
}

TEST(AppDirs, WithoutHomeTheUsersEntryServesAndBadIdentifiersAreRefused) {
    auto none = [](const char*) -> const char* { return nullptr; };
    // With every variable unset there is no HOME, yet resolution still succeeds with an absolute
    // folder named by the identifier.
    auto dirs = resolve_app_dirs("com.selvra.desktop", none);
    ASSERT_TRUE(dirs.has_value()) << dirs.error();
    EXPECT_TRUE(dirs->data.is_absolute());
    EXPECT_EQ(dirs->data.filename(), "com.selvra.desktop");
    // Here only the identifier's shape can make resolution fail, since the same empty environment
    // succeeded above.
    for (const char* bad : {"", "..", "a/b"}) EXPECT_FALSE(resolve_app_dirs(bad, none).has_value()) << bad;
}

}  // namespace
}  // namespace selvras
