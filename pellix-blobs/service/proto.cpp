/*
 * Turns a store I/O error into an RpcError holding its message.
 */
#include "pellix-blobs/service/proto.hpp"

namespace pellix::blobs {

RpcError rpc_error(const IoError& e) { return RpcError(e.message); }

}  // namespace pellix::blobs
