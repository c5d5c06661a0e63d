// The transfer service's whole command road for transfer_bench: two DJs in
// this process, each with its own data, music and download folder and node,
// meeting through a record server on loopback. `p2p_share_file` at the
// sender; `p2p_download_file` at the receiver from the call to its answer
// ("completed"): the queue, the fetch through the blob service, the export
// to a staging file, its BLAKE3 and SHA-256 read and the rename into place.
// A translation unit of its own: the app's headers and the blob protocol's
// do not meet in one.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/records/command_results.hpp"
#include "bench/peer_runs.hpp"

namespace bench {

class CommandRoad {
public:
    explicit CommandRoad(const std::filesystem::path& dir);
    ~CommandRoad();

    // The sender's music folder, where shared files go.
    std::filesystem::path music() const;
    std::expected<selvras::SharedFileTicket, std::string> share(const std::filesystem::path& file);
    // Every ticket downloaded at once; the wall and CPU time of the lot.
    std::expected<Cost, std::string> download(const std::vector<selvras::SharedFileTicket>& tickets);

private:
    struct Inner;
    std::unique_ptr<Inner> inner_;
};

}  // namespace bench
