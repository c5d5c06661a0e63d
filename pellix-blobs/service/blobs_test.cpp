// The service as the router sees it.
#include "pellix-blobs/service/test_support.hpp"

namespace pellix::blobs {
namespace {

using testing::ServiceTest;

TEST_F(ServiceTest, ProtocolHandlerShutdownStopsTheStoreOnce) {
    auto handler = blobs->protocol_handler();
    EXPECT_TRUE(handler->debug_string().starts_with("Blobs"));
    run(handler->shutdown());
    EXPECT_FALSE(store->get_blocking(Hash{}).has_value());
    // The router may shut down after the store has ended.
    run(handler->shutdown());
}

}  // namespace
}  // namespace pellix::blobs
