// Test support: a network report that probes nothing. Every request is
// answered at once with `report` (by default one that says nothing was
// learned), so a socket's direct-address updates end at once with its local
// addresses, on any clock. Make it on a task of the runtime the socket runs
// on; it serves until the last copy of the client is gone.
#pragma once

#include <memory>

#include "pellix/netreport/net_report.hpp"

namespace pellix::testing {

netreport::NetReportClient instant_net_report(
    std::shared_ptr<const netreport::Report> report = std::make_shared<const netreport::Report>());

}  // namespace pellix::testing
