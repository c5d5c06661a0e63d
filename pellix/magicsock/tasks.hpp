// The magic socket's tasks: the receive driver that polls the socket and
// pushes what it reads into the QUIC endpoint, the socket's actor (ping
// expiries, the 5-second heartbeat, shutdown), and the UDP disco sender.
// Each owns a shared reference to the socket; closing aborts them.
#pragma once

#include <memory>

#include "pellix/magicsock/core.hpp"
#include "pellix/quic/endpoint.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/channel.hpp"

namespace pellix {

inline constexpr Duration kHeartbeatInterval = std::chrono::seconds(5);

selvras::rt::awaitable<void> run_receiver(std::shared_ptr<MagicSock::Core> core,
                                          std::shared_ptr<quic::QuicEndpoint> quic);
selvras::rt::awaitable<void> run_actor(std::shared_ptr<MagicSock::Core> core,
                                       selvras::rt::Receiver<SocketActorMessage> inbox);
selvras::rt::awaitable<void> run_udp_disco_sender(std::shared_ptr<MagicSock::Core> core,
                                                  selvras::rt::Receiver<UdpDiscoItem> queue);

}  // namespace pellix
