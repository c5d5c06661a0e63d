/*
 * Builds the settings each online service reads from the values compiled into the build, and lets
 * every service share one set of trusted roots.
 */
#include "app/service_settings.hpp"

#include "app/command_table.hpp"
#include "app/config/build_settings.hpp"

namespace selvras {

std::shared_ptr<ServiceSettings> ServiceSettings::from_build_settings() {
    auto settings = std::make_shared<ServiceSettings>();
    settings->recording_lookup.musicbrainz_base = std::string(build_settings::musicbrainz_base);
    // The recording lookup reuses the chart contact address, so both services identify themselves
    // with the same contact.
    settings->recording_lookup.contact_address = std::string(build_settings::chart_contact_address);
    ChartSourceSettings& charts = settings->chart_sources;
    charts.apple_music_rss_base = std::string(build_settings::apple_music_rss_base);
    charts.spotify_web_base = std::string(build_settings::spotify_web_base);
    charts.deezer_api_base = std::string(build_settings::deezer_api_base);
    charts.beatport_web_base = std::string(build_settings::beatport_web_base);
    charts.contact_address = std::string(build_settings::chart_contact_address);
    settings->updates.backend_url = std::string(build_settings::backend_url);
    // This platform name is compared exactly against each release's platform in
    // validate_update_request.
    settings->updates.platform = std::string(runtime_platform);
    return settings;
}

// Overwrites the roots of all three services at once, so none of them keeps its earlier roots.
void ServiceSettings::trust_only(const std::string& roots_pem) {
    recording_lookup.trusted_roots_pem = roots_pem;
    chart_sources.trusted_roots_pem = roots_pem;
    updates.trusted_roots_pem = roots_pem;
}

}  // namespace selvras
