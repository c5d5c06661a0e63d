// The signed-record publisher: the discovery service that announces this
// node's addressing information to a record server. It neither resolves nor
// subscribes.
//
// `publish` stores the information (the relay URL and user data only when
// there is a relay URL, else the direct addresses and user data) and wakes
// the publisher's own task, which signs it (node_info.hpp) and uploads it
// with an HTTP PUT of the packet less its key to "<relay URL>/<z-base-32
// node id>". The task uploads again when the information changes, every
// `republish` interval (300 s by default) after a success, and after a
// failure: 1 s, 2 s, 3 s ... for failures that may pass, the republish
// interval for a refusal that will not (a 4xx answer other than 429).
//
// `publish` may be called from any thread and never waits. The task runs on
// the runtime that created the publisher; releasing the last copy of the
// publisher aborts it, even in the middle of an upload.
#pragma once

#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pellix/base/key.hpp"
#include "pellix/base/watchable.hpp"
#include "pellix/discovery/discovery.hpp"
#include "platform/http/http_client.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

inline constexpr uint32_t kDefaultRecordTtl = 30;
inline constexpr std::chrono::seconds kDefaultRepublish{300};

struct PkarrOptions {
    uint32_t ttl = kDefaultRecordTtl;
    std::chrono::milliseconds republish = kDefaultRepublish;
    // The clock of retries and republishing; the system clock when null.
    std::shared_ptr<selvras::rt::Clock> clock;
    selvras::http::ClientOptions http;
};

// The default record server's URL, or the staging one when
// staging_servers_forced() (build settings).
std::string default_pkarr_relay_url();

class PkarrPublisher final : public Discovery {
public:
    // Starts the publishing task on the calling runtime; nothing is uploaded
    // before the first `publish`.
    PkarrPublisher(const SecretKey& key, boost::urls::url relay, PkarrOptions options = {});
    static std::shared_ptr<PkarrPublisher> with_default_relay(const SecretKey& key);

    std::string debug_string() const override;
    void publish(const NodeData& data) override;

    const NodeId& node_id() const { return node_id_; }

private:
    NodeId node_id_;
    boost::urls::url relay_;
    Watchable<std::optional<NodeInfo>> watchable_{std::nullopt};
    std::shared_ptr<selvras::rt::AbortOnDropHandle<void>> drop_guard_;
};

// The factory of the default set-up: a publisher to the default relay.
std::shared_ptr<Discovery> default_pkarr_publisher_builder(const SecretKey& key);

}  // namespace pellix
