/*
 * Creates, once per process, a throwaway certificate authority and a server certificate signed by
 * it, by running the openssl command three times in a fresh temporary folder. It also keeps the
 * authority's PEM text in memory for clients. test_certificates guards the work with call_once, so
 * concurrent first callers wait and all get the same files. A function-local static Made owns them
 * and deletes the folder when static objects are destroyed at exit. Any command failure ends in
 * SLV_ASSERT.
 */
#include "platform/http/testing/test_certificates.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "platform/panic.hpp"

namespace selvras::http::testing {

namespace {

// Owns the made files. It is non-copyable so that the folder is removed exactly once, and removal
// errors are ignored because nothing can act on them during exit.
struct Made {
    TestCertificates files;
    explicit Made(TestCertificates made) : files(std::move(made)) {}
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    ~Made() {
        std::error_code ignored;
        std::filesystem::remove_all(files.folder, ignored);
    }
};

// std::system returns nonzero both when the command fails and when no shell can run it, and either
// case asserts.
void run(const std::string& command) {
    int status = std::system(command.c_str());
    SLV_ASSERT(status == 0, "the test certificate command failed: " + command);
}

// Single quotes keep a path with spaces as one shell word.
std::string quoted(const std::filesystem::path& path) { return fmt::format("'{}'", path.string()); }

TestCertificates make() {
    // mkdtemp overwrites the six X characters in place, so the string must be writable; afterwards
    // it holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "selvras-test-ca-XXXXXX").string();
    SLV_ASSERT(mkdtemp(pattern.data()) != nullptr, "cannot make a folder for the test certificates");
    TestCertificates out;
    out.folder = pattern;
    out.ca_file = out.folder / "ca.pem";
    out.server_certificate = out.folder / "server.pem";
    out.server_key = out.folder / "server.key";
    auto ca_key = out.folder / "ca.key";
    auto request = out.folder / "server.csr";
    auto extensions = out.folder / "server.ext";
    {
        std::ofstream ext(extensions);
        // 198.51.100.10: the public servers of the namespace lab of the
        // peer-to-peer end-to-end tests, which dial it by address.
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost,IP:198.51.100.10\n"
               "basicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\n"
               "extendedKeyUsage=serverAuth\n";
    }
    // Stderr is discarded, but a failure still shows through the exit status checked in run.
    std::string quiet = " 2>/dev/null";
    // The authority is a self-signed P-256 certificate valid for two days.
    run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                    "-subj '/CN=Selvras test authority' -keyout {} -out {}{}",
                    quoted(ca_key), quoted(out.ca_file), quiet));
    run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost' "
                    "-keyout {} -out {}{}",
                    quoted(out.server_key), quoted(request), quiet));
    // The authority signs the server request with the extensions file. -CAcreateserial writes a
    // serial file into the same folder, which remove_all clears later.
    run(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -days 2 -extfile {} -out {}{}",
                    quoted(request), quoted(out.ca_file), quoted(ca_key), quoted(extensions),
                    quoted(out.server_certificate), quiet));
    std::ifstream ca(out.ca_file);
    std::stringstream text;
    text << ca.rdbuf();
    out.ca_pem = text.str();
    SLV_ASSERT(!out.ca_pem.empty(), "the test authority's certificate is empty");
    return out;
}

}  // namespace

const TestCertificates& test_certificates() {
    static std::once_flag once;
    static std::optional<Made> made;
    // The lambda runs only for the first caller; the others block until made is set.
    std::call_once(once, [] { made.emplace(make()); });
    return made->files;
}

}  // namespace selvras::http::testing
