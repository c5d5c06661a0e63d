#include "platform/file_map.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace selvras {
namespace {

namespace fs = std::filesystem;

struct MappedFile {
    MappedFile() {
        std::string pattern = (fs::temp_directory_path() / "file-map-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        file.emplace(std::move(*LockedFile::open_read_write_create(dir / "f")));
    }
    ~MappedFile() {
        map.reset();
        file.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // `pages` memory pages, page i filled with the byte i + 1.
    void fill(size_t pages) {
        const size_t unit = FileMap::page_size();
        for (size_t i = 0; i < pages; ++i) {
            std::vector<uint8_t> page(unit, static_cast<uint8_t>(i + 1));
            ASSERT_TRUE(file->write_at(i * unit, page));
        }
    }
    fs::path dir;
    std::optional<LockedFile> file;
    std::unique_ptr<FileMap> map;
};

TEST(FileMap, FollowsTheFileAsItGrowsAndShrinks) {
    MappedFile f;
    const uint64_t unit = FileMap::page_size();
    f.fill(2);
    auto map = FileMap::create(*f.file, 64 * unit, 2 * unit + 100);
    ASSERT_TRUE(map) << map.error().message();
    f.map = std::move(*map);
    // Whole pages only: the partial page past them is not the map's.
    EXPECT_EQ(f.map->mapped_len(), 2 * unit);
    EXPECT_TRUE(f.map->contains(unit, unit));
    EXPECT_FALSE(f.map->contains(unit, unit + 1));
    EXPECT_FALSE(f.map->contains(~uint64_t{0}, 2));
    const uint8_t* second = f.map->base() + unit;
    EXPECT_EQ(second[10], 2);

    // Growth maps the new pages behind the old ones; pointers taken before stay.
    f.fill(5);
    ASSERT_FALSE(f.map->follow(5 * unit));
    EXPECT_EQ(f.map->mapped_len(), 5 * unit);
    EXPECT_EQ(second[10], 2);
    EXPECT_EQ(f.map->base()[4 * unit + 3], 5);
    // Writes through the file show in the map.
    const std::vector<uint8_t> changed(8, 0xAB);
    ASSERT_TRUE(f.file->write_at(4 * unit, changed));
    EXPECT_EQ(f.map->base()[4 * unit + 3], 0xAB);

    // Shrinking: the map lets go of the tail first, then the file is cut;
    // the tail then reads as zeros, never as a fault.
    ASSERT_FALSE(f.map->follow(unit));
    ASSERT_FALSE(f.file->set_len(unit));
    EXPECT_EQ(f.map->mapped_len(), unit);
    EXPECT_EQ(second[10], 0);
    EXPECT_FALSE(f.map->cut_short());

    // The reservation caps the mapped length.
    f.fill(80);
    ASSERT_FALSE(f.map->follow(80 * unit));
    EXPECT_EQ(f.map->mapped_len(), 64 * unit);
}

TEST(FileMap, AFileCutShortBehindItsBackReadsAsZerosInsteadOfFaulting) {
    MappedFile f;
    const uint64_t unit = FileMap::page_size();
    f.fill(4);
    auto map = FileMap::create(*f.file, 16 * unit, 4 * unit);
    ASSERT_TRUE(map);
    f.map = std::move(*map);
    const volatile uint8_t* bytes = f.map->base();
    EXPECT_EQ(bytes[3 * unit], 4);
    // Someone else cuts the file; the map still spans four pages.
    ASSERT_FALSE(f.file->set_len(unit));
    EXPECT_FALSE(f.map->cut_short());
    EXPECT_EQ(bytes[2 * unit + 5], 0);  // past the end: SIGBUS without the handler
    EXPECT_TRUE(f.map->cut_short());
    EXPECT_EQ(bytes[10], 1);  // pages inside the file are still the file's
}

}  // namespace
}  // namespace selvras
