// Where the online services are and how they are reached: the recording
// search, the chart sources and the release bucket of updates. The
// application registers the build settings' values as managed state; tests
// register loopback addresses and their own certificate authority instead.
//
// Read-only once registered; any thread.
#pragma once

#include <memory>
#include <string>

#include "app/library/recording_lookup.hpp"
#include "app/services/app_update.hpp"
#include "app/services/chart_sources.hpp"

namespace selvras {

struct ServiceSettings {
    library::RecordingLookupSettings recording_lookup;
    ChartSourceSettings chart_sources;
    UpdateSettings updates;

    // The addresses built into the application (app/config).
    static std::shared_ptr<ServiceSettings> from_build_settings();
    // Every service trusts these PEM roots instead of the system's.
    void trust_only(const std::string& roots_pem);
};

}  // namespace selvras
