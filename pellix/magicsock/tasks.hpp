// The magic socket's small tasks: the receive driver that polls the socket
// and pushes what it reads into the QUIC endpoint (aborted at close), the
// ping time-out task that hands the node map's expired pings to the actor
// (aborted at close), and the UDP disco sender (ends when the socket shuts
// down). Each owns a shared
// reference to the socket. The socket's actor is actor.hpp.
#pragma once

#include <memory>

#include "pellix/magicsock/core.hpp"
#include "pellix/quic/endpoint.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/channel.hpp"

namespace pellix {

selvras::rt::awaitable<void> run_receiver(std::shared_ptr<MagicSock::Core> core,
                                          std::shared_ptr<quic::QuicEndpoint> quic);
selvras::rt::awaitable<void> run_ping_expiry(std::shared_ptr<MagicSock::Core> core);
selvras::rt::awaitable<void> run_udp_disco_sender(std::shared_ptr<MagicSock::Core> core,
                                                  selvras::rt::Receiver<UdpDiscoItem> queue);

}  // namespace pellix
