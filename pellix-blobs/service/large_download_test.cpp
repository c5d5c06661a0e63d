// A large file between two nodes through the service: A shares it in place,
// B downloads it queued through its downloader and exports a copy that
// the reference BLAKE3 tool hashes as it does the original.
#include <cstdio>
#include <memory>

#include "pellix-blobs/service/test_support.hpp"

namespace pellix::blobs {
namespace {

using testing::TwoNodesTest;

// What `b3sum` prints for the file, without its name.
std::string b3sum(const std::filesystem::path& path) {
    const std::string command = "b3sum --no-names '" + path.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
    if (!out) return "popen failed";
    char line[128] = {};
    if (std::fgets(line, sizeof line, out.get()) == nullptr) return "no output";
    std::string hex(line);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    return hex;
}

TEST_F(TwoNodesTest, A100MiBFileTravelsQueuedAndExportsIdentical) {
    const auto source = in() / "mix.wav";
    testing::write_file(source, testing::pattern(100u << 20, 3));
    const BlobTicket ticket = share({source, true, SetTagOption::auto_(), {}});
    EXPECT_EQ(ticket.hash().to_hex(), b3sum(source));

    const auto events = run(testing::download_all(*b_client, download_request(ticket)));
    const auto stats = testing::completed(events);
    ASSERT_TRUE(stats) << events.size() << " events";
    EXPECT_GT(stats->response_bytes, 100u << 20);
    EXPECT_EQ(b_downloader->downloader().metrics().downloads_success.get(), 1u);

    const auto copy = out() / "mix.wav";
    auto exporting = run(b_client->export_blob({ticket.hash(), copy, ExportFormat::Blob, ExportMode::Copy}));
    ASSERT_TRUE(exporting) << exporting.error().message();
    auto exported = run(std::move(*exporting).finish());
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(*exported, 100u << 20);
    EXPECT_EQ(b3sum(copy), b3sum(source));
    EXPECT_EQ(std::filesystem::file_size(copy), std::filesystem::file_size(source));
}

}  // namespace
}  // namespace pellix::blobs
