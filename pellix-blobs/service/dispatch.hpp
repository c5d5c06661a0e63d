// The serving side of the in-process transport: the task that accepts
// calls, and the routing of each call's first message to its handler in its
// pattern (single reply, server streaming, two-way streaming). Private to
// the service library.
//
// Diagnostics (target "pellix_blobs::rpc"): warnings "Error accepting RPC
// request: {}", "Error reading first message: {}", "Error handling RPC
// request: {}"; an error "Panic handling RPC request: {}".
#pragma once

#include <memory>

#include "pellix-blobs/service/call.hpp"
#include "pellix-blobs/service/client.hpp"
#include "pellix-blobs/service/inner.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs {

inline constexpr std::string_view kRpcTarget = "pellix_blobs::rpc";

// Holds the client and the serving task; dropping it aborts the task, which
// aborts every call still running. Jobs the handlers started on the pool
// run on and notice their closed answer channels.
class RpcHandler {
public:
    // Starts the serving task on the service's runtime.
    static RpcHandler start(const Inner& inner);

    const Client& client() const { return client_; }

private:
    RpcHandler(Client client, selvras::rt::AbortOnDropHandle<void> handler)
        : client_(std::move(client)), handler_(std::move(handler)) {}

    Client client_;
    selvras::rt::AbortOnDropHandle<void> handler_;
};

// Serves one accepted call to its end.
selvras::rt::awaitable<void> run_rpc_handler(Call call, Inner inner);

}  // namespace pellix::blobs
