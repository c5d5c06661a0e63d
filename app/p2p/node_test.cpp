// Starting the node, and sharing through it.
#include <gtest/gtest.h>

#include "app/p2p/p2p_test_support.hpp"
#include "pellix-blobs/service/ticket.hpp"
#include "platform/blake3/blake3.hpp"

namespace selvras::p2p {
namespace {

using namespace testing;

using NodeTest = NodesTest;

// Starting twice on one state answers the same endpoint, and starting needs no reachable network.
TEST_F(NodeTest, StartsWithoutNetworkAndReportsTheSameNode) {
    TempFolder home;
    FakeApp app;
    app.set_app_data_dir(home.path());
    P2pState state;  // the product's relays and discovery, unreachable here
    auto first = runtime_.block_on([&] { return start_p2p_node(app, state); });
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->endpoint_id.size(), 64u);
    // The reported limits are max_waiting_transfers and max_active_transfers from p2p_state.hpp.
    EXPECT_EQ(first->max_waiting, 20u);
    EXPECT_EQ(first->max_active, 3u);
    // The key and the store's database lie in "p2p" under the app data folder, the store in its
    // "blobs" subfolder.
    EXPECT_TRUE(fs::exists(home.path() / "p2p" / "identity.key"));
    EXPECT_TRUE(fs::exists(home.path() / "p2p" / "blobs" / "blobs.db"));
    // The second call finds the node already set in the state and only reports it.
    auto second = runtime_.block_on([&] { return start_p2p_node(app, state); });
    EXPECT_EQ(second->endpoint_id, first->endpoint_id);

    // A separate folder and state, so that the bad key does not meet the node already running in
    // `state`.
    TempFolder broken;
    FakeApp broken_app;
    broken_app.set_app_data_dir(broken.path());
    // A key file of the wrong shape makes start fail instead of making a new key.
    broken.write("p2p/identity.key", std::string(33, 'k'));
    P2pState refused;
    EXPECT_EQ(runtime_.block_on([&] { return start_p2p_node(broken_app, refused); }).error(),
              "invalid local P2P identity");
    // A failed start leaves the state's node empty, so commands that need the node get the
    // not-running text.
    EXPECT_EQ(runtime_.block_on([&] { return running_node(refused); }).error(), "P2P service is not running");

    // A relay map that is not made of URLs is refused at start.
    P2pState misconfigured;
    // The space makes the URL unparsable; the state is fresh, so start reads these settings.
    misconfigured.network.relay_urls = {"https://relay example.org/"};
    EXPECT_EQ(runtime_.block_on([&] { return start_p2p_node(app, misconfigured); }).error(),
              "invalid relay URL: https://relay example.org/");
}

TEST_F(NodeTest, ShareRefusesBeforeImportingAndNeedsTheNode) {
    Dj a(*records_, runtime_);
    const auto outside = a.home.write("Elsewhere/x.mp3", "x");
    // Elsewhere lies outside the DJ's only authorised root, Music.
    EXPECT_EQ(share(a, outside).error(), "file is outside the folders authorized by this DJ");
    EXPECT_EQ(share(a, a.track("notes.txt", "n")).error(), "only supported audio or video files can be shared");
    // The byte is not valid UTF-8: the file passes the path checks and fails the name check.
    EXPECT_EQ(share(a, a.track("\xff.mp3", "n")).error(), "invalid file name");

    // This state has the same folders but was never started, so a valid file passes every check
    // and fails only at running_node.
    FakeApp idle_app;
    P2pState idle;
    *idle.authorized_roots.write_blocking() = {fs::canonical(a.home.path() / "Music")};
    *idle.download_root.write_blocking() = fs::canonical(a.home.path() / "Downloads");
    EXPECT_EQ(runtime_.block_on([&] { return p2p_share_file(idle, a.track("y.mp3", "y")); }).error(),
              "P2P service is not running");
}

TEST_F(NodeTest, ATicketNamesTheNodeAndTheContentAndReadsBack) {
    Dj a(*records_, runtime_);
    // Pseudo-random bytes from seed 7, the same on every run.
    const std::string content = random_bytes(100000, 7);
    const auto file = a.track("Luna.mp3", content);
    auto shared = share(a, file);
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(shared->ticket.size(), 113u);
    EXPECT_EQ(shared->file_name, "Luna.mp3");
    EXPECT_EQ(shared->bytes, content.size());
    // The ticket parses back to the node's address, the raw format and the BLAKE3 hash of the
    // file's bytes, whose base32 text the share also answers.
    auto parsed = pellix::blobs::BlobTicket::deserialize(shared->ticket);
    ASSERT_TRUE(parsed);
    auto node = runtime_.block_on([&] { return running_node(a.state); });
    EXPECT_EQ(parsed->node_addr(), pellix::NodeAddr(node->node_id));
    EXPECT_EQ(parsed->format(), pellix::blobs::BlobFormat::Raw);
    EXPECT_EQ(pellix::blobs::to_base32(parsed->hash()), shared->blake3);
    EXPECT_EQ(parsed->hash(),
              lattin::Hash::from_bytes(blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>(content.data()),
                                                              content.size()))));
    // Shared twice: the same ticket; the node now serves the content.
    EXPECT_EQ(share(a, file)->ticket, shared->ticket);
    // The shared list's key is the ticket hash's bytes, copied in order just as p2p_share_file
    // copies them.
    ContentHash key{};
    std::copy(parsed->hash().as_bytes().begin(), parsed->hash().as_bytes().end(), key.begin());
    // admits also reopens the file, so this shows the file is still unchanged since it was shared.
    EXPECT_TRUE(node->shared->admits(key));
}

}  // namespace
}  // namespace selvras::p2p
