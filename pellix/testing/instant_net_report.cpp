/*
 * Stands in for the net report actor: a spawned task answers each `RunCheck` with the same shared
 * report and ignores other messages.
 */
#include "pellix/testing/instant_net_report.hpp"

#include "platform/runtime/runtime.hpp"

namespace pellix::testing {

namespace rt = selvras::rt;

netreport::NetReportClient instant_net_report(std::shared_ptr<const netreport::Report> report) {
    auto queue = rt::channel<netreport::NetReportMessage>(netreport::kActorQueueCapacity);
    (void)rt::spawn([report, inbox = std::move(queue.second)]() mutable -> rt::awaitable<void> {
        // The loop, and with it the task, ends once `recv` yields nothing.
        while (auto message = co_await inbox.recv()) {
            if (auto* check = std::get_if<netreport::RunCheck>(&*message)) {
                (void)check->response_tx.send(report);
            }
        }
    });
    return netreport::NetReportClient(
        netreport::NetReportAddr(std::move(queue.first), std::make_shared<NetReportMetrics>()));
}

}  // namespace pellix::testing
