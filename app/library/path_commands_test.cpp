/*
 * Tests both path commands on files in a temporary folder. The fixture replaces the authorised
 * folders directly and runs each command to completion on a test runtime. Each test may swap the
 * picked-folder check, which by default approves anything under the temporary folder.
 */
#include "app/library/path_commands.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/library/library_test_support.hpp"

namespace selvras::library {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

class PathCommandsTest : public ::testing::Test {
protected:
    // Canonicalises the folders as the commands do, so the stored roots compare equal to resolved
    // paths. It replaces any earlier list rather than adding to it.
    void authorize(std::initializer_list<std::string> folders) {
        std::vector<fs::path> canonical;
        for (const std::string& folder : folders) canonical.push_back(fs::canonical(folder));
        *roots_.write_blocking() = std::move(canonical);
    }
    std::expected<std::string, std::string> validate(std::string path) {
        return runtime_.block_on([&] { return p2p_validate_audio_path(roots_, path); });
    }
    std::expected<std::uint64_t, std::string> count(std::string root) {
        return runtime_.block_on([&] { return p2p_count_media_files(roots_, picked_, root); });
    }

    TempFolder temp_;
    AuthorizedRoots roots_;
    // The folder dialog's picks: the whole temporary folder unless a test says otherwise.
    PickedFolderCheck picked_ = [this](const fs::path& folder) {
        // A string prefix test, so it approves the temporary folder itself and everything below
        // it.
        return folder.string().starts_with(fs::canonical(temp_.path()).string());
    };
    rt::Runtime runtime_ = testing::test_runtime();
};

TEST_F(PathCommandsTest, CountAnswersTheNumberOrSaysWhyNot) {
    temp_.write("music/a.mp3");
    temp_.write("music/sub/b.flac");
    temp_.write("music/c.txt");
    // Only a.mp3 and sub/b.flac count; the text file does not.
    EXPECT_EQ(count(temp_.at("music")).value(), 2u);
    // The .. detour and the trailing slash resolve to the same folder, so the count is the same.
    EXPECT_EQ(count(temp_.at("music/../music/")).value(), 2u);
    EXPECT_EQ(count(temp_.at("missing")).error(), "La carpeta seleccionada no existe o no se puede leer.");
    // An empty path cannot be canonicalised, so it gets the missing-folder message.
    EXPECT_EQ(count("").error(), "La carpeta seleccionada no existe o no se puede leer.");
    EXPECT_EQ(count(temp_.at("music/a.mp3")).error(), "La ruta seleccionada no es una carpeta.");
}

TEST_F(PathCommandsTest, CountNeedsAPickedOrAuthorisedFolder) {
    temp_.write("music/a.mp3");
    temp_.write("music/sub/b.mp3");
    // With no picked check, only authorised folders may be counted.
    picked_ = nullptr;
    const std::string refused = "La carpeta seleccionada todavía no está autorizada.";
    EXPECT_EQ(count(temp_.at("music")).error(), refused);
    // The root folder exists and is a folder, so it passes resolution and is refused at the
    // authorisation check.
    EXPECT_EQ(count("/").error(), refused);
    authorize({temp_.at("music/sub")});
    EXPECT_EQ(count(temp_.at("music/sub")).value(), 1u);
    // Authorising music/sub admits only that folder and what lies below it, not its parent.
    EXPECT_EQ(count(temp_.at("music")).error(), refused);
    picked_ = [&](const fs::path& folder) { return folder == fs::canonical(temp_.at("music")); };
    // An exact pick of music admits it, and the count includes sub/b.mp3.
    EXPECT_EQ(count(temp_.at("music")).value(), 2u);
}

TEST_F(PathCommandsTest, ValidationAcceptsMediaFilesInsideAnAuthorisedFolderOnly) {
    std::string track = temp_.write("music/sub/track.mp3");
    std::string sibling = temp_.write("other/track.mp3");
    std::string text = temp_.write("music/notes.txt");
    fs::create_directories(temp_.at("music/folder.mp3"));
    fs::create_symlink(sibling, temp_.at("music/escape.mp3"));
    const std::string not_authorized = "La carpeta del archivo todavía no está autorizada para reproducción.";

    // Nothing is authorised before the folders are configured.
    EXPECT_EQ(validate(track).error(), not_authorized);

    authorize({temp_.at("music")});
    // The canonical path comes back, so it equals fs::canonical of the track.
    EXPECT_EQ(validate(track).value(), fs::canonical(track).string());
    EXPECT_EQ(validate(temp_.at("music/sub/../sub/track.mp3")).value(), fs::canonical(track).string());
    EXPECT_EQ(validate(sibling).error(), not_authorized);
    // A link inside the folder that leads out of it is judged by its target.
    EXPECT_EQ(validate(temp_.at("music/escape.mp3")).error(), not_authorized);
    EXPECT_EQ(validate(text).error(), "El archivo no es un formato multimedia compatible.");
    // A folder whose name ends like a media file fails the regular-file test.
    EXPECT_EQ(validate(temp_.at("music/folder.mp3")).error(), "El archivo no es un formato multimedia compatible.");
    // A file that does not exist fails canonicalisation, which gives the mapped-folder message
    // rather than the format one.
    EXPECT_EQ(validate(temp_.at("music/gone.mp3")).error(), "El archivo ya no existe en la carpeta mapeada.");
}

}  // namespace
}  // namespace selvras::library
