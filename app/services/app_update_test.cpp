/*
 * Tests the release checks and the verified download. validate_update_request is tried with tables
 * of versions, digests, URLs and platforms, each checked against the exact text it must answer.
 * ReleaseServer serves one fixture reply over HTTPS from a loopback server whose certificate the
 * test authority signs. It runs download_verified_update on its own runtime, checks that the
 * staged file stays at mode 0600, and checks that dropping the file removes it.
 */
#include "app/services/app_update.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/file_io.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/http/testing/test_certificates.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/sha256/sha256.hpp"

namespace selvras {
namespace {

using http::testing::FixtureReply;
using http::testing::FixtureRequest;
using http::testing::LoopbackServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* backend = "https://backend.example";
// A well-formed 64-digit hex digest, used where only its form matters or where the body it must
// match is empty.
constexpr const char* digest_of_nothing = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Trusts the test authority so the loopback server's certificate is accepted.
UpdateSettings settings_for(std::string backend_url) {
    UpdateSettings settings;
    settings.backend_url = std::move(backend_url);
    settings.platform = "linux-x86_64";
    settings.trusted_roots_pem = http::testing::test_certificates().ca_pem;
    return settings;
}

// With an in_bucket URL, the defaults pass every rule, so each case changes only the field under
// test.
AppUpdateRequest release(std::string url, std::string version = "1.4.0", std::string sha256 = digest_of_nothing,
                         std::string platform = "linux-x86_64") {
    return AppUpdateRequest{std::move(platform), std::move(version), std::move(url), std::move(sha256)};
}

// Spells out the bucket path literally, so a change to release_bucket_path shows up in these
// tests.
std::string in_bucket(const std::string& rest) {
    return std::string(backend) + "/storage/v1/object/public/app-releases/" + rest;
}

TEST(ValidateUpdateRequest, VersionsAreThreeUnsignedThirtyTwoBitNumbers) {
    const UpdateSettings settings = settings_for(backend);
    struct Case {
        const char* version;
        bool ok;
    };
    // Leading zeros and a single "+" are accepted in any part, even the last. Signs other than one
    // "+", spaces, empty parts, and values one past the 32-bit maximum are refused.
    const Case cases[] = {
        {"1.2.3", true},         {"01.2.3", true},          {"+1.2.3", true},      {"4294967295.0.0", true},
        {"0.0.0", true},         {"1.2", false},            {"1.2.3.4", false},    {"1.2.x", false},
        {"1.2.", false},         {".1.2", false},           {"1..2", false},       {"4294967296.0.0", false},
        {"-1.2.3", false},       {"+.2.3", false},          {"++1.2.3", false},    {"1.2.3 ", false},
        {"", false},             {"99999999999999999999.0.0", false},           {"1.2.+3", true},
    };
    for (const Case& c : cases) {
        auto broken = validate_update_request(release(in_bucket("selvras.exe"), c.version), settings);
        if (c.ok) {
            // gtest evaluates streamed values only when the check fails, so *broken is read only
            // when a text is present.
            EXPECT_FALSE(broken.has_value()) << c.version << ": " << *broken;
        } else {
            EXPECT_EQ(broken, "La versión de la actualización no es válida.") << c.version;
        }
    }
}

TEST(ValidateUpdateRequest, DigestsAreSixtyFourHexDigitsInEitherCase) {
    const UpdateSettings settings = settings_for(backend);
    std::string upper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    EXPECT_FALSE(validate_update_request(release(in_bucket("a.exe"), "1.0.0", upper), settings));
    // Sixty-three digits, sixty-five digits, a non-hex 'g', and an empty digest.
    for (std::string bad : {upper.substr(1), upper + "0", upper.substr(1) + "g", std::string()}) {
        EXPECT_EQ(validate_update_request(release(in_bucket("a.exe"), "1.0.0", bad), settings),
                  "La firma SHA-256 de la actualización no es válida.")
            << bad;
    }
}

TEST(ValidateUpdateRequest, DownloadsMustStayInsideTheReleaseBucket) {
    const UpdateSettings settings = settings_for(backend);
    struct Case {
        std::string url;
        bool ok;
    };
    const std::string prefix = in_bucket("");
    // Covers the length limit around 2000 bytes, other buckets, hosts and schemes, the bare
    // bucket, CR and LF, dot segments plain and escaped, escaped and raw separators, query and
    // fragment, and malformed escapes.
    const Case cases[] = {
        {in_bucket("selvras-1.4.0.exe"), true},
        {in_bucket("1.4.0/linux/selvras.AppImage"), true},
        {in_bucket("with%20space.exe"), true},
        {in_bucket("..hidden.exe"), true},  // a name that merely starts with dots
        {in_bucket("a..b/c"), true},
        {prefix + std::string(2000 - prefix.size(), 'x'), true},
        {prefix + std::string(2001 - prefix.size(), 'x'), false},
        {std::string(backend) + "/storage/v1/object/public/other-bucket/selvras.exe", false},
        {"https://elsewhere.example/storage/v1/object/public/app-releases/selvras.exe", false},
        {"http://backend.example/storage/v1/object/public/app-releases/selvras.exe", false},
        {std::string(backend) + "/storage/v1/object/public/app-releases", false},
        {prefix, false},  // the bucket itself
        {in_bucket("selvras.exe\n"), false},
        {in_bucket("sel\rvras.exe"), false},
        // Ways out of the bucket once a URL parser or a server resolves them.
        {in_bucket("../user-uploads/evil.exe"), false},
        {in_bucket("1.4.0/../../avatars/evil.exe"), false},
        {in_bucket(".."), false},
        {in_bucket("./selvras.exe"), false},
        {in_bucket("%2e%2e/avatars/evil.exe"), false},
        {in_bucket("%2E%2e/avatars/evil.exe"), false},
        {in_bucket(".%2E/avatars/evil.exe"), false},
        {in_bucket("%2e/evil.exe"), false},
        {in_bucket("..%2favatars%2fevil.exe"), false},
        {in_bucket("x%2F..%2Fevil.exe"), false},
        {in_bucket("x%5c..%5cevil.exe"), false},
        {in_bucket("..\\avatars\\evil.exe"), false},
        {in_bucket("x\\evil.exe"), false},
        {in_bucket("selvras.exe?x=/../../evil"), false},
        {in_bucket("selvras.exe#../evil"), false},
        {in_bucket("bad%zzescape.exe"), false},
        {in_bucket("cut%2"), false},
    };
    for (const Case& c : cases) {
        auto broken = validate_update_request(release(c.url), settings);
        if (c.ok) {
            EXPECT_FALSE(broken.has_value()) << c.url;
        } else {
            EXPECT_EQ(broken, "El origen de la actualización no es válido.") << c.url;
        }
    }
}

TEST(ValidateUpdateRequest, PlatformMustBeThisOneAndRulesAreTriedInOrder) {
    const UpdateSettings settings = settings_for(backend);
    EXPECT_EQ(validate_update_request(release(in_bucket("a.exe"), "1.0.0", digest_of_nothing, "windows-x86_64"),
                                      settings),
              "Esta actualización corresponde a windows-x86_64, pero esta computadora requiere linux-x86_64.");
    // The platform comparison is case-sensitive.
    EXPECT_EQ(validate_update_request(release(in_bucket("a.exe"), "1.0.0", digest_of_nothing, "Linux-x86_64"),
                                      settings),
              "Esta actualización corresponde a Linux-x86_64, pero esta computadora requiere linux-x86_64.");
    // Version before digest before origin before platform.
    EXPECT_EQ(validate_update_request(release("ftp://x", "1.2", "nope", "windows-aarch64"), settings),
              "La versión de la actualización no es válida.");
    EXPECT_EQ(validate_update_request(release("ftp://x", "1.2.3", "nope", "windows-aarch64"), settings),
              "La firma SHA-256 de la actualización no es válida.");
    EXPECT_EQ(validate_update_request(release("ftp://x", "1.2.3", digest_of_nothing, "windows-aarch64"), settings),
              "El origen de la actualización no es válido.");
}

// ---- the download ----

struct ReleaseServer {
    // Members start in declaration order: reply must exist before the server's handler can read
    // it, and the server before settings asks for its URL.
    FixtureReply reply;
    // The handler returns reply on every request, so a test may change it after construction.
    LoopbackServer server{[this](const FixtureRequest&) { return reply; }};
    UpdateSettings settings = settings_for(server.base_url());

    std::string url() const { return settings.release_download_prefix() + "selvras-1.4.0.exe"; }

    // The verified content, or the failure's text; the staged file is
    // dropped either way.
    std::expected<std::string, std::string> download(const std::string& sha256) {
        // mkdtemp fills the Xs in place, giving each download its own folder.
        char pattern[] = "/tmp/update-download-XXXXXX";
        fs::path folder = ::mkdtemp(pattern);
        fs::path part = folder / "download.part";
        std::expected<std::string, std::string> out;
        {
            // value() throws when the file cannot be created, failing the test.
            auto staged = std::make_shared<NewFile>(std::move(NewFile::create(part.string(), 0600).value()));
            // A fresh two-worker runtime for each download; it is destroyed with the block.
            auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
            AppUpdateRequest wanted = release(url(), "1.4.0", sha256);
            // The test keeps its own reference, so the staged file still exists when its mode and
            // content are read.
            auto got = runtime.block_on(download_verified_update(wanted, settings, "0.2.33", staged));
            struct stat st {};
            EXPECT_EQ(::stat(part.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);  // never executable while staged
            if (got) {
                auto written = read_whole_file(part.string());
                if (written) out = std::move(*written);
                else out = std::unexpected("the staged file cannot be read: " + written.error().message());
            } else {
                out = std::unexpected(got.error());
            }
        }
        EXPECT_FALSE(fs::exists(part));
        fs::remove_all(folder);
        return out;
    }
};

// Lowercase or uppercase does not matter to the download, so this form serves any test.
std::string hex_of(const std::string& body) { return sha256::to_hex(sha256::digest(body)); }

TEST(DownloadVerifiedUpdate, AGoodReleaseIsAnsweredWholeAfterItsDigestMatchesInEitherCase) {
    ReleaseServer release_server;
    // Three hundred thousand bytes of a varying pattern, so the body arrives in several pieces and
    // no piece is uniform.
    std::string installer(300'000, '\0');
    for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 7 + i / 1000);
    release_server.reply.body = installer;
    std::string upper = hex_of(installer);
    // Uppercasing the expected digest shows that the comparison ignores case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto got = release_server.download(upper);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, installer);
    auto requests = release_server.server.requests();
    // Exactly one request reaches the server, with the object's path and a user agent built from
    // the application version.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/storage/v1/object/public/app-releases/selvras-1.4.0.exe");
    EXPECT_EQ(requests[0].header("User-Agent"), "Selvra/0.2.33 updater");
}

TEST(DownloadVerifiedUpdate, EachFailureHasItsOwnText) {
    struct Case {
        const char* name;
        std::function<void(ReleaseServer&)> arrange;
        // The time-out and untrusted-server texts embed the request's URL, which is only known
        // once the server has a port.
        std::string expected;  // "{url}" stands for the request's URL
    };
    const std::string body = "#!/bin/sh\necho installing\n";
    // Only the first case fails integrity. Every other case fails before the digest is compared,
    // since each one receives the digest of the unaltered body.
    std::vector<Case> cases = {
        {"one byte different",
         [&](ReleaseServer& s) { s.reply.body = body.substr(0, body.size() - 1) + "X"; },
         "La actualización no superó la verificación de integridad."},
        {"not found",
         [](ReleaseServer& s) { s.reply = FixtureReply::text(404, "missing"); },
         "El servidor rechazó la actualización: HTTP status client error (404 Not Found) for url ({url})"},
        {"server error",
         [](ReleaseServer& s) { s.reply = FixtureReply::text(502, "upstream"); },
         "El servidor rechazó la actualización: HTTP status server error (502 Bad Gateway) for url ({url})"},
        {"declared one byte over the limit",
         [](ReleaseServer& s) { s.reply.declared_length = max_update_bytes + 1; },
         "La actualización supera el tamaño permitido."},
        {"declared exactly the limit, then broken off",
         [&](ReleaseServer& s) {
             // A declared length equal to the limit is not refused up front. The body is shorter
             // than declared, so it ends as a body error, not an oversize.
             s.reply.body = body;
             s.reply.declared_length = max_update_bytes;
         },
         "La descarga quedó incompleta: request or response body error"},
        {"more than the limit without a declared length",
         [](ReleaseServer& s) {
             // With no declared length, only counting received bytes can catch the excess: 1 MiB
             // against a 64 KiB limit.
             s.settings.max_bytes = 64 * 1024;
             s.reply.body = std::string(1 << 20, 'z');
             s.reply.framing = FixtureReply::Framing::chunked;
         },
         "El archivo de actualización no tiene un tamaño válido."},
        {"more than the limit until the connection closes",
         [](ReleaseServer& s) {
             s.settings.max_bytes = 64 * 1024;
             s.reply.body = std::string(1 << 20, 'z');
             s.reply.framing = FixtureReply::Framing::close;
         },
         "El archivo de actualización no tiene un tamaño válido."},
        {"empty", [](ReleaseServer& s) { s.reply.body.clear(); },
         "El archivo de actualización no tiene un tamaño válido."},
        {"slow beyond the time-out",
         [&](ReleaseServer& s) {
             // The head is delayed 10 s against a 500 ms time-out, so the failure is reported as a
             // send error.
             s.settings.timeout = 500ms;
             s.reply.body = body;
             s.reply.head_delay = 10s;
         },
         "No se pudo descargar la actualización: error sending request for url ({url})"},
        {"untrusted server",
         [&](ReleaseServer& s) {
             // With no roots of its own, the client trusts the system's, which exclude the test
             // authority.
             s.settings.trusted_roots_pem.clear();
             s.reply.body = body;
         },
         "No se pudo descargar la actualización: error sending request for url ({url})"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case keeps one case's reply and settings from reaching the next.
        ReleaseServer release_server;
        release_server.reply.body = body;
        c.arrange(release_server);
        auto got = release_server.download(hex_of(body));
        ASSERT_FALSE(got.has_value());
        std::string expected = c.expected;
        // Five is the length of "{url}".
        if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, release_server.url());
        EXPECT_EQ(got.error(), expected);
    }
}

// The head arrives in time but the body is held back 20 s. Because the time-out covers the whole
// download, the failure is reported as an incomplete body.
TEST(DownloadVerifiedUpdate, ABodyThatStallsPastTheTimeOutIsIncomplete) {
    ReleaseServer release_server;
    std::string body = "installer";
    release_server.reply.body = body;
    release_server.reply.body_delay = 20s;
    // Long enough for the head to arrive on a loaded machine.
    release_server.settings.timeout = 2s;
    auto got = release_server.download(hex_of(body));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "La descarga quedó incompleta: request or response body error");
}

}  // namespace
}  // namespace selvras
