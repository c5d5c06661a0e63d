// The service as the router and other nodes see it: the protocol handler,
// downloads by ticket between two nodes over loopback, the downloader's
// interface.
#include "pellix-blobs/service/downloader.hpp"
#include "pellix-blobs/service/test_support.hpp"
#include "pellix-blobs/service/ticket.hpp"

namespace pellix::blobs {
namespace {

using testing::pattern;
using testing::read_file;
using testing::download_all;
using testing::ServiceTest;
using testing::TwoNodesTest;
using testing::write_file;
namespace rt = selvras::rt;
using Lines = std::vector<std::string>;

TEST_F(ServiceTest, ProtocolHandlerShutdownStopsTheStoreOnce) {
    auto handler = blobs->protocol_handler();
    EXPECT_TRUE(handler->debug_string().starts_with("Blobs"));
    run(handler->shutdown());
    EXPECT_FALSE(store->get_blocking(Hash{}).has_value());
    // The router may shut down after the store has ended.
    run(handler->shutdown());
}

// The kinds of a download's events, the outcome's text last.
rt::awaitable<Lines> download_events(Client client, DownloadBlobRequest request) {
    auto downloading = download_all(std::move(client), std::move(request));
    auto events = co_await std::move(downloading);
    Lines out;
    for (const auto& item : events) {
        if (!item) {
            out.push_back("error " + item.error().message());
            continue;
        }
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, fetch_progress::Completed>) out.push_back("Completed");
                if constexpr (std::is_same_v<E, fetch_progress::Aborted>) out.push_back("Aborted " + e.error.chain());
                if constexpr (std::is_same_v<E, fetch_progress::FoundBlob>) out.push_back("FoundBlob");
            },
            *item);
    }
    co_return out;
}

// Every regular file below `root` by its path relative to `root`.
std::map<std::string, std::vector<uint8_t>> files_below(const std::filesystem::path& root) {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[std::filesystem::relative(e.path(), root).string()] = read_file(e.path());
    }
    return out;
}

TEST_F(TwoNodesTest, AFileAndAFolderTravelByTicketAndExportByteIdentical) {
    const auto song = pattern(300'000, 1);
    write_file(in() / "song.flac", song);
    const auto folder = in() / "set";
    write_file(folder / "b.mp3", pattern(70'000, 2));
    write_file(folder / "a.mp3", pattern(1'000, 3));
    write_file(folder / "sub" / "c.wav", pattern(20'000, 4));
    std::filesystem::create_directories(folder / "empty");
    std::filesystem::create_symlink(folder / "a.mp3", folder / "link.mp3");

    const auto file_ticket = *BlobTicket::deserialize(share({in() / "song.flac", true, SetTagOption::auto_(), {}}).serialize());
    const auto set_ticket = *BlobTicket::deserialize(share({folder, false, SetTagOption::auto_(), {}}).serialize());
    ASSERT_EQ(set_ticket.format(), BlobFormat::HashSeq);

    // The file directly; the folder queued, the ticket's format honoured.
    EXPECT_EQ(run(download_events(*b_client, download_request(file_ticket, DownloadMode::Direct))).back(), "Completed");
    EXPECT_EQ(run(download_events(*b_client, download_request(set_ticket))).back(), "Completed");

    auto export_ = [&](ExportRequest request) {
        auto exporting = run(b_client->export_blob(std::move(request)));
        if (!exporting) return std::expected<uint64_t, RpcError>(std::unexpected(exporting.error()));
        return run(std::move(*exporting).finish());
    };
    auto exported = export_({file_ticket.hash(), out() / "song.flac", ExportFormat::Blob, ExportMode::Copy});
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(read_file(out() / "song.flac"), song);
    exported = export_({set_ticket.hash(), out() / "set", ExportFormat::Collection, ExportMode::Copy});
    ASSERT_TRUE(exported) << exported.error().message();
    // Files only: the empty folder has no entry, the link arrives as the
    // file it names.
    EXPECT_EQ(files_below(out() / "set"), files_below(folder));

    // Each download left one automatic tag; a second download of what the
    // store holds needs no provider.
    EXPECT_EQ(b_store->tags_blocking({}, {})->size(), 2u);
    router.reset();
    EXPECT_EQ(run(download_events(*b_client, download_request(set_ticket, DownloadMode::Direct))),
              Lines{"Completed"});
}

TEST_F(TwoNodesTest, DirectDownloadFailuresSayWhy) {
    const auto ticket = share({[&] {
                                   write_file(in() / "x", pattern(5'000, 1));
                                   return in() / "x";
                               }(),
                               false, SetTagOption::auto_(), {}});
    // A node nobody knows how to reach, then ourselves: the connection's
    // error, not "no nodes".
    auto unknown = run(testing::bind_local_endpoint());
    DownloadBlobRequest request{ticket.hash(), BlobFormat::Raw,
                                {NodeAddr(unknown.node_id()), testing::local_addr(b_blobs->endpoint())},
                                SetTagOption::auto_(), DownloadMode::Direct};
    auto events = run(download_events(*b_client, request));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("Aborted ")) << events[0];
    EXPECT_EQ(events[0].find("No nodes to download from provided"), std::string::npos) << events[0];

    // Only ourselves: nothing to try.
    request.nodes = {testing::local_addr(b_blobs->endpoint())};
    EXPECT_EQ(run(download_events(*b_client, request)), Lines{"Aborted No nodes to download from provided"});
    // Queued with no node at all.
    request.nodes.clear();
    request.mode = DownloadMode::Queued;
    EXPECT_EQ(run(download_events(*b_client, request)), Lines{"Aborted no way to reach a node for download"});
    EXPECT_TRUE(b_store->tags_blocking({}, {})->empty());
}

// A downloader that answers at once with what the test chose.
class ScriptedDownloader final : public Downloader {
public:
    using Answer = std::function<rt::awaitable<std::optional<DownloadResult>>()>;
    explicit ScriptedDownloader(Answer answer) : answer_(std::move(answer)) {}
    rt::awaitable<DownloadHandle> queue(DownloadRequest request) override {
        requests.push_back(request.kind.content);
        auto [tx, rx] = rt::oneshot<DownloadResult>();
        auto answering = answer_();
        if (auto answer = co_await std::move(answering)) (void)tx.send(std::move(*answer));
        co_return DownloadHandle(downloader::IntentId{requests.size()}, request.kind, std::move(rx));
    }
    rt::awaitable<void> cancel(const DownloadHandle&) override { co_return; }
    std::vector<HashAndFormat> requests;

private:
    Answer answer_;
};

TEST_F(ServiceTest, QueuedDownloadsGoThroughThePluggedDownloader) {
    const HashAndFormat content{Hash{}, BlobFormat::HashSeq};
    auto provider = run(testing::bind_local_endpoint());
    const struct {
        std::string name;
        ScriptedDownloader::Answer answer;
        Lines events;
    } cases[] = {
        {"fails",
         []() -> rt::awaitable<std::optional<DownloadResult>> {
             co_return DownloadResult(std::unexpected(DownloadError::NoProviders));
         },
         {"Aborted No provider nodes found"}},
        {"never answers", []() -> rt::awaitable<std::optional<DownloadResult>> { co_return std::nullopt; },
         {"Aborted Failed to receive response from download service"}},
        // The store stops before the result is tagged: the failure is the
        // only outcome, no `Completed` before it.
        {"tagging fails",
         [this]() -> rt::awaitable<std::optional<DownloadResult>> {
             auto stopping = store->shutdown();
             (void)co_await std::move(stopping);
             co_return DownloadResult(TransferStats{});
         },
         {"Aborted send error"}},
    };
    for (const auto& c : cases) {
        auto downloader = std::make_shared<ScriptedDownloader>(c.answer);
        client.reset();
        blobs.emplace(run(build(*store, pool->handle(), downloader)));
        client.emplace(blobs->client());
        DownloadBlobRequest request{content.hash, content.format, {testing::local_addr(provider)},
                                    SetTagOption::auto_(), DownloadMode::Queued};
        EXPECT_EQ(run(download_events(*client, request)), c.events) << c.name;
        EXPECT_EQ(downloader->requests, std::vector<HashAndFormat>{content}) << c.name;
    }
}

}  // namespace
}  // namespace pellix::blobs
