/*
 * Exercises Autostart against a fresh temporary folder, with the configuration and autostart
 * folders placed under it and the program path given by a lambda. The tests cover the start-up
 * hook apply_preference, the exact text that turns the preference off, the order that set_enabled
 * follows (the entry first, then the preference), how the earlier entry name is handled, and
 * failures, which must leave the preference as it was.
 */
#include "app/services/autostart.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace selvras {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
protected:
    AutostartTest() {
        std::string pattern = (fs::temp_directory_path() / "selvras-autostart-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
        // std::string rather than a literal.
        root_ = mkdtemp(pattern.data());
        config_ = root_ / "config" / "com.selvra.desktop";
        // Both folders sit under root_/config, so removing that one folder resets the
        // configuration and the entries together.
        entries_ = root_ / "config" / "autostart";
    }
    ~AutostartTest() override { fs::remove_all(root_); }

    // The default path contains a space, which lets the first test check that the Exec line quotes
    // it.
    Autostart autostart(std::expected<fs::path, std::string> program = fs::path("/opt/Selvras Test/selvras")) {
        // The lambda holds its own copy of `program`, so every lookup returns the same path or the
        // same error.
        return Autostart(AutostartPlaces{config_, entries_}, [program] { return program; });
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    fs::path preference() const { return config_ / "autostart.preference"; }
    fs::path entry(const char* stem) const { return entries_ / (std::string(stem) + ".desktop"); }

    fs::path root_, config_, entries_;
};

TEST_F(AutostartTest, FirstStartRegistersTheEntryAndWritesEnabled) {
    autostart().apply_preference();
    EXPECT_EQ(read(preference()), "enabled");
    const std::string text = read(entry("Selvras"));
    EXPECT_NE(text.find("\nExec=\"/opt/Selvras Test/selvras\" --autostart\n"), std::string::npos) << text;
    EXPECT_TRUE(autostart().is_registered());
    // Each start rewrites the entry with the program's current path.
    autostart(fs::path("/usr/local/bin/selvras")).apply_preference();
    EXPECT_NE(read(entry("Selvras")).find("Exec=\"/usr/local/bin/selvras\" --autostart"), std::string::npos);
}

TEST_F(AutostartTest, OnlyDisabledTrimmedSwitchesItOff) {
    // Each pair is the preference text and whether it should switch autostart off. Only the exact
    // lower-case word does, with or without white space around it.
    const std::pair<const char*, bool> cases[] = {
        {"disabled", true},       {"disabled\n", true},  {"  disabled \r\n", true}, {"Disabled", false},
        {"enabled", false},       {"", false},           {"disabled!", false},      {"\xff\xfe", false},
    };
    for (const auto& [text, off] : cases) {
        // Wiping the whole config tree keeps an entry or a preference from one case from leaking
        // into the next.
        fs::remove_all(root_ / "config");
        write(preference(), text);
        autostart().apply_preference();
        EXPECT_EQ(fs::exists(entry("Selvras")), !off) << text;
        // Off leaves the file exactly as it was written; any other text is replaced by "enabled".
        EXPECT_EQ(read(preference()), off ? std::string(text) : std::string("enabled")) << text;
    }
}

TEST_F(AutostartTest, SwitchingWritesTheEntryFirstThenThePreference) {
    // Off when nothing is registered is no failure.
    ASSERT_TRUE(autostart().set_enabled(false));
    EXPECT_EQ(read(preference()), "disabled");
    EXPECT_FALSE(autostart().is_registered());

    // An entry the session skips does not count.
    write(entry("Selvras"), "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
    EXPECT_FALSE(autostart().is_registered());

    // The earlier name counts, is removed when switching on, and both go off.
    fs::remove(entry("Selvras"));
    write(entry("Selvra"), "[Desktop Entry]\nType=Application\nExec=old\n");
    EXPECT_TRUE(autostart().is_registered());
    ASSERT_TRUE(autostart().set_enabled(true));
    EXPECT_TRUE(fs::exists(entry("Selvras")));
    EXPECT_FALSE(fs::exists(entry("Selvra")));
    EXPECT_EQ(read(preference()), "enabled");
    // The earlier name is planted again to show that switching off removes both names, not just
    // the current one.
    write(entry("Selvra"), "[Desktop Entry]\nType=Application\nExec=old\n");
    ASSERT_TRUE(autostart().set_enabled(false));
    EXPECT_FALSE(fs::exists(entry("Selvras")));
    EXPECT_FALSE(fs::exists(entry("Selvra")));
    EXPECT_EQ(read(preference()), "disabled");
}

TEST_F(AutostartTest, FailuresLeaveThePreferenceAlone) {
    write(preference(), "disabled");
    // The program's path cannot be found.
    auto lost = autostart(std::unexpected(std::string("cannot find the running program"))).set_enabled(true);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), "cannot find the running program");
    EXPECT_EQ(read(preference()), "disabled");

    // The autostart folder cannot be made: a file stands where it should be.
    write(entries_, "not a folder");
    auto blocked = autostart().set_enabled(true);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().find("autostart"), std::string::npos) << blocked.error();
    EXPECT_EQ(read(preference()), "disabled");
    fs::remove(entries_);

    // The preference cannot be written after the entry changed: the entry
    // stays changed and the system's text is the answer.
    fs::remove_all(config_);
    write(config_, "not a folder");
    auto unwritable = autostart().set_enabled(true);
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_TRUE(fs::exists(entry("Selvras")));
    fs::remove(config_);

    // No configuration folder at all: the start-up leaves autostart as it is.
    fs::remove_all(entries_);
    // The unknown configuration folder carries its reason. set_enabled returns that reason as its
    // error, and apply_preference swallows it without writing the entry.
    Autostart homeless(AutostartPlaces{std::unexpected(std::string("no home")), entries_},
                       [] { return fs::path("/usr/bin/selvras"); });
    homeless.apply_preference();
    EXPECT_FALSE(fs::exists(entry("Selvras")));
    auto answer = homeless.set_enabled(true);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "no home");
}

}  // namespace
}  // namespace selvras
