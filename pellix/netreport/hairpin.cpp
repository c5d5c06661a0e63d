/*
 * The hairpin task is spawned by the handle's constructor. It binds an IPv4 socket and sends a
 * preparatory datagram, then waits on a one-shot channel for the target address. It registers a
 * random STUN transaction with the report actor and waits for the actor's acknowledgement before
 * sending the binding request. After a bounded wait for the request to come back, it reports the
 * outcome to the report generation. `EndGuard` tells the owner, however the task ends, whether a
 * result was delivered.
 */
#include "pellix/netreport/hairpin.hpp"

#include <boost/asio/ip/udp.hpp>

#include <random>

#include "pellix-relay/clock_timeout.hpp"
#include "pellix/base/log.hpp"

namespace pellix::netreport {

using log::Level;
using boost::asio::ip::udp;

namespace {

constexpr std::string_view kTarget = "pellix::net_report::hairpin";
// 65 bytes: 16 characters, then a 49-character reference.
constexpr std::string_view kPrepPayload = "net_report; see https://selvras.net/docs/net-report#hairpin-prep1";
// The length is pinned: any edit to the text must keep it at 65 bytes.
static_assert(kPrepPayload.size() == 65);

// `on_end` runs from the destructor, so it also fires when the task's frame is destroyed by an
// abort; `delivered` stays false unless the result was sent.
struct EndGuard {
    std::function<void(bool)> on_end;
    bool delivered = false;
    ~EndGuard() {
        if (on_end) on_end(delivered);
    }
};

rt::awaitable<std::expected<void, Error>> run_hairpin(rt::OneShotReceiver<SocketAddr> start, NetReportAddr net_report,
                                                      ReportgenAddr reportgen, NetReportEnv env, EndGuard& guard) {
    auto executor = co_await boost::asio::this_coro::executor;
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    // Binding is attempted only after a successful open; either failure ends the task with an
    // error.
    if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) co_return std::unexpected(Error("Failed to bind hairpin socket on 0.0.0.0:0", Error(ec.message())));

    // Sent without waiting; a failure is only logged and the check goes on.
    socket.send_to(boost::asio::buffer(kPrepPayload.data(), kPrepPayload.size()), env.hairpin_prep_dst.to_endpoint(), 0, ec);
    if (ec) log::event(Level::warn, kTarget, "unable to send hairpin prep: {}", ec.message());

    auto begin = co_await start.recv();
    // The sender was dropped without a send (handle destroyed, say), so the task ends quietly and
    // the guard reports `delivered` false.
    if (!begin) co_return std::expected<void, Error>();  // never asked
    const SocketAddr dst = *begin;

    stun::TransactionId txn;
    {
        thread_local std::mt19937_64 generator{std::random_device{}()};
        // Each transaction byte is the low 8 bits of one 64-bit draw.
        for (auto& b : txn) b = uint8_t(generator());
    }
    log::event(Level::trace, kTarget, "Sending hairpin with transaction ID");
    auto [answer_tx, answer_rx] = rt::oneshot<std::pair<Duration, SocketAddr>>();
    auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
    // `own_request` tells the actor to match this node's own request coming back, not a binding
    // response.
    Inflight inflight{txn, Inflight::Awaits::own_request, env.clock->now(), std::move(answer_tx)};
    InFlightStun registration{std::move(inflight), std::move(ack_tx)};
    auto registered = co_await net_report.send_message(NetReportMessage(std::move(registration)));
    if (!registered) co_return std::unexpected(Error("net_report actor gone", Error("channel closed")));
    // The request is sent only once the actor has acknowledged the transaction, so it cannot loop
    // back before it is registered.
    auto acked = co_await ack_rx.recv();
    if (!acked) co_return std::unexpected(Error("net_report actor died"));

    const auto request = stun::request(txn);
    socket.send_to(boost::asio::buffer(request), dst.to_endpoint(), 0, ec);
    if (ec) {
        log::event(Level::warn, kTarget, "failed to send hairpin check dst={}", dst.to_string());
        co_return std::unexpected(Error(ec.message()));
    }
    const Instant sent_at = env.clock->now();
    // A timeout leaves `works` false; an answer channel dropped without a value is an error
    // instead.
    auto answer = co_await clock_timeout(*env.clock, kHairpinWait, answer_rx.recv());
    bool works = false;
    if (answer) {
        if (!*answer) co_return std::unexpected(Error("net_report actor dropped stun response channel"));
        works = true;
    }
    log::event(Level::debug, kTarget, "hairpinning done in {}, res: {}", format_duration(env.clock->now() - sent_at), works);
    ReportgenMessage result{HairpinResult{works}};
    auto reported = co_await reportgen.send(std::move(result));
    if (!reported) co_return std::unexpected(Error("Failed to send hairpin result to reportgen actor", Error("channel closed")));
    // Set only after the report generation accepted the result.
    guard.delivered = true;
    log::event(Level::trace, kTarget, "reportgen notified");
    co_return std::expected<void, Error>();
}

}  // namespace

HairpinHandle::HairpinHandle(NetReportAddr net_report, ReportgenAddr reportgen, NetReportEnv env,
                             std::function<void(bool delivered)> on_end) {
    // The handle keeps the sender, and the task owns the receiver; `AbortOnDropHandle` ties the
    // task's life to the handle.
    auto [start_tx, start_rx] = rt::oneshot<SocketAddr>();
    start_.emplace(std::move(start_tx));
    task_ = rt::AbortOnDropHandle<void>(rt::spawn(
        [start = std::move(start_rx), net_report = std::move(net_report), reportgen = std::move(reportgen),
         env = std::move(env), on_end = std::move(on_end)]() mutable -> rt::awaitable<void> {
            EndGuard guard{std::move(on_end)};
            auto result = co_await run_hairpin(std::move(start), std::move(net_report), std::move(reportgen),
                                               std::move(env), guard);
            if (result) {
                log::event(Level::trace, kTarget, "hairpin actor finished successfully");
            } else {
                log::event(Level::error, kTarget, "Hairpin actor failed: {:#}", result.error());
            }
        }));
}

// `start_` is declared before `task_`, so the implicit order would destroy the task first;
// resetting here drops the sender before that.
HairpinHandle::~HairpinHandle() { start_.reset(); }

// The sender is moved out and `start_` emptied, so `requested()` turns true and later calls return
// at once; a failed send is ignored.
void HairpinHandle::request_check(SocketAddr dst) {
    if (!start_) return;
    auto start = std::move(*start_);
    start_.reset();
    (void)start.send(dst);
}

}  // namespace pellix::netreport
