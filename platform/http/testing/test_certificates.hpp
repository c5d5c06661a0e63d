// A certificate authority of the tests' own and a server certificate it
// signed for 127.0.0.1 and localhost, made with the `openssl` command the
// first time a process asks, in a temporary folder removed at exit.
//
// Only the tests and the benchmark trust it: they hand `ca_pem` to their HTTP
// clients as trusted roots (and to curl with --cacert). Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace selvras::http::testing {

struct TestCertificates {
    std::filesystem::path folder;
    std::filesystem::path ca_file;  // the authority's certificate (PEM)
    std::string ca_pem;
    std::filesystem::path server_certificate;  // PEM, signed by the authority
    std::filesystem::path server_key;          // PEM
};

// Panics when the openssl command is missing or fails.
const TestCertificates& test_certificates();

}  // namespace selvras::http::testing
