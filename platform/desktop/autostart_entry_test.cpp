/*
 * Each test gets a fresh private folder from mkdtemp, which the destructor deletes whole. The
 * cases check the Exec quoting against exact lines and against desktop-file-validate, the refusal
 * of programs an entry cannot carry, and a write, read, replace and remove cycle with the file's
 * permissions. They also check Hidden parsing across groups, comments and CRLF, and the error text
 * when a file stands where the folder should be.
 */
#include "platform/desktop/autostart_entry.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace selvras::desktop {
namespace {

namespace fs = std::filesystem;

class AutostartEntryTest : public ::testing::Test {
protected:
    AutostartEntryTest() {
        std::string pattern = (fs::temp_directory_path() / "selvras-autostart-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer in place and creates the folder.
        folder_ = mkdtemp(pattern.data());
    }
    ~AutostartEntryTest() override { fs::remove_all(folder_); }

    // The name, comment and argument are fixed, so only the program varies between cases.
    static AutostartEntry entry(fs::path program) {
        return AutostartEntry{"Selvras", "Selvras en segundo plano", std::move(program), {"--autostart"}};
    }
    std::string read(std::string_view stem) {
        std::ifstream in(folder_ / (std::string(stem) + ".desktop"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // desktop-file-validate's verdict: empty when the file is valid, else
    // what it printed.
    static std::string validate(const fs::path& file) {
        // The validator's path comes from the SELVRAS_DESKTOP_FILE_VALIDATE macro. Its stderr is
        // merged so the message reaches the failure output.
        std::string command = std::string(SELVRAS_DESKTOP_FILE_VALIDATE) + " '" + file.string() + "' 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string output;
        char buffer[512];
        while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
        int status = pipe ? pclose(pipe) : -1;
        // A nonzero exit, or a popen failure reported as exit -1, yields the text; only exit 0
        // yields the empty string.
        return status == 0 ? std::string() : "exit " + std::to_string(status) + ": " + output;
    }

    fs::path folder_;
};

TEST_F(AutostartEntryTest, ExecQuotesThePathByTheDesktopEntryRules) {
    struct Case {
        const char* program;
        const char* exec;  // the Exec line as it stands in the file
    };
    // The third case puts every escaped character into one path: % becomes %%, the quote,
    // backquote and dollar take two backslashes, and the backslash becomes four.
    const Case cases[] = {
        {"/opt/Selvras/selvras", R"(Exec="/opt/Selvras/selvras" --autostart)"},
        {"/home/dj/My Apps/selvras", R"(Exec="/home/dj/My Apps/selvras" --autostart)"},
        {"/home/dj/100% \"real\"/$HOME/`x`/a\\b/selvras",
         R"(Exec="/home/dj/100%% \\"real\\"/\\$HOME/\\`x\\`/a\\\\b/selvras" --autostart)"},
        {"/home/dj/música/selvras", R"(Exec="/home/dj/música/selvras" --autostart)"},
    };
    for (const auto& c : cases) {
        auto text = autostart_entry_text(entry(c.program));
        ASSERT_TRUE(text.has_value()) << c.program;
        // The trailing newline makes the expected Exec line match only as a whole line.
        EXPECT_NE(text->find(std::string(c.exec) + "\n"), std::string::npos) << *text;
        ASSERT_TRUE(write_autostart_entry(folder_, "Selvras", entry(c.program)));
        EXPECT_EQ(validate(folder_ / "Selvras.desktop"), "") << *text;
    }
    // What an entry cannot carry is refused, not written half.
    for (const char* program : {"/home/dj/line\nbreak/selvras", "/home/dj/\xff/selvras", "relative/selvras"}) {
        EXPECT_FALSE(autostart_entry_text(entry(program)).has_value()) << program;
    }
}

TEST_F(AutostartEntryTest, WrittenReadBackAndRemoved) {
    EXPECT_FALSE(autostart_entry_active(folder_, "Selvras"));
    EXPECT_TRUE(remove_autostart_entry(folder_, "Selvras")) << "removing what is not there is no failure";

    fs::path nested = folder_ / "config" / "autostart";
    ASSERT_TRUE(write_autostart_entry(nested, "Selvras", entry("/usr/bin/selvras")));
    EXPECT_TRUE(autostart_entry_active(nested, "Selvras"));
    // Expects rw-r--r--: an ordinary user file, not the private mode a temporary file starts with.
    EXPECT_EQ(fs::status(nested / "Selvras.desktop").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Rewriting replaces the file whole and leaves no temporary beside it.
    ASSERT_TRUE(write_autostart_entry(nested, "Selvras", entry("/opt/selvras")));
    // Exactly one directory entry shows the temporary file was renamed away.
    EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 1);
    EXPECT_TRUE(remove_autostart_entry(nested, "Selvras"));
    EXPECT_FALSE(fs::exists(nested / "Selvras.desktop"));

    // The session skips an entry hidden in its main group, not in another one.
    const std::pair<const char*, bool> files[] = {
        {"[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", false},
        {"[Desktop Entry]\nType=Application\nHidden = true\r\nExec=x\n", false},
        {"[Desktop Entry]\nType=Application\nHidden=false\n", true},
        {"[Desktop Entry]\n# Hidden=true\n[Desktop Action x]\nHidden=true\n", true},
        {"", true},
    };
    // The cases cover spaces around '=' with CRLF, a commented-out key, Hidden set in another
    // group, and an empty file, which exists and is therefore active.
    for (const auto& [text, active] : files) {
        std::ofstream(folder_ / "Other.desktop") << text;
        EXPECT_EQ(autostart_entry_active(folder_, "Other"), active) << text;
    }

    // A folder that cannot be written answers the system's text.
    fs::path blocked = folder_ / "blocked";
    // A regular file named "blocked" makes creating blocked/autostart fail.
    std::ofstream(blocked) << "a file where the folder should be";
    auto written = write_autostart_entry(blocked / "autostart", "Selvras", entry("/usr/bin/selvras"));
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find("blocked"), std::string::npos) << written.error();
}

}  // namespace
}  // namespace selvras::desktop
