/*
 * Checks the embedded front end through serve_app_asset and checks the compressed store on a
 * hand-built table. Unknown paths must fall back to the entry page with a policy, and every
 * embedded script's SHA-256 source must appear in the page's script-src. connect-src must name
 * only the backend and its realtime origin, and entries that fail to decode or have the wrong size
 * must count as absent. The helpers find policy directives and HTML attributes by plain text
 * search.
 */
#include "frontend/asset_store.hpp"

#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "app/config/build_settings.hpp"
#include "frontend/app_context.hpp"
#include "platform/shell/asset_protocol.hpp"

namespace selvras {
namespace {

// Builds a policy hash source: the SHA-256 digest in padded standard base64, wrapped in quotes as
// 'sha256-...'.
std::string sha256_source(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The encoded length includes the terminating nul, so the std::string built from text stops at
    // the end of the base64.
    char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(text) + "'";
}

// The value of one directive of a policy header ("" when absent).
std::string directive(const std::string& policy, const std::string& name) {
    // The "; " prefix lets the first directive match the same "; name " pattern as later ones, and
    // the trailing space keeps "script-src" from matching a longer directive name.
    std::string text = "; " + policy;
    auto at = text.find("; " + name + " ");
    if (at == std::string::npos) return "";
    // For "default-src 'self'; object-src 'none'" and "object-src", this skips the 13 characters
    // of "; object-src " to land on "'none'". find(';') gives npos, so substr takes the rest.
    at += name.size() + 3;
    return text.substr(at, text.find(';', at) - at);
}

// The value of the first attribute `attribute="..."` whose value ends with
// `suffix`.
std::string attribute_ending(const std::string& html, const std::string& attribute, const std::string& suffix) {
    std::string open = attribute + "=\"";
    // Searching again from one past each match visits every occurrence, and each value runs to its
    // closing quote.
    for (auto at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
        auto start = at + open.size();
        std::string value = html.substr(start, html.find('"', start) - start);
        if (value.ends_with(suffix)) return value;
    }
    return "";
}

class EmbeddedFrontend : public ::testing::Test {
protected:
    AppContext context = build_app_context(embedded_assets());
};

TEST_F(EmbeddedFrontend, EveryUnknownPathServesTheEntryPageWithItsPolicy) {
    // The paths include an empty path, a directory and an encoded parent-directory path, and each
    // must resolve to the entry page.
    for (const char* path : {"/", "", "/index.html", "/no/such/page", "/assets/", "/%2e%2e/etc/passwd"}) {
        auto served = serve_app_asset(context, path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->path, "index.html") << path;
        EXPECT_NE(served->bytes.find("<div id=\"root\"></div>"), std::string::npos) << path;
        ASSERT_TRUE(served->content_security_policy) << path;
    }
}

TEST_F(EmbeddedFrontend, EveryServedScriptsHashIsInThePolicysScriptSource) {
    auto page = serve_app_asset(context, "/");
    ASSERT_TRUE(page);
    std::string script_path = attribute_ending(page->bytes, "src", ".js");
    ASSERT_TRUE(script_path.starts_with("/assets/")) << page->bytes;
    auto script = serve_app_asset(context, script_path);
    ASSERT_TRUE(script);
    // The served path drops the leading slash of the request.
    EXPECT_EQ(script->path, script_path.substr(1));
    EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
    // Only pages carry a policy; scripts are served without one.
    EXPECT_FALSE(script->content_security_policy);
    std::string sources = directive(*page->content_security_policy, "script-src");
    EXPECT_TRUE(sources.starts_with("'self' ")) << sources;
    EXPECT_NE(sources.find(sha256_source(script->bytes)), std::string::npos) << sources;
    // The scripts the entry script loads later (the backend client, the
    // shell) are listed too.
    for (const CompressedAsset& asset : embedded_frontend_assets()) {
        if (!asset.path.ends_with(".js")) continue;
        auto served = serve_app_asset(context, asset.path);
        ASSERT_TRUE(served) << asset.path;
        EXPECT_NE(sources.find(sha256_source(served->bytes)), std::string::npos) << asset.path;
    }

    std::string style_path = attribute_ending(page->bytes, "href", ".css");
    ASSERT_TRUE(style_path.starts_with("/assets/")) << page->bytes;
    EXPECT_NE(serve_app_asset(context, style_path)->bytes.find("@font-face"), std::string::npos);
}

TEST_F(EmbeddedFrontend, ThePolicyAdmitsTheBackendAndNothingElseToConnectTo) {
    std::string policy = *serve_app_asset(context, "/")->content_security_policy;
    std::string backend(build_settings::backend_url);
    EXPECT_EQ(directive(policy, "connect-src"), backend + " " + backend_realtime_origin(backend));
    // The page's own origin is not a connect source.
    EXPECT_EQ(directive(policy, "connect-src").find("'self'"), std::string::npos);
    EXPECT_NE(directive(policy, "img-src").find(backend), std::string::npos);
    EXPECT_EQ(directive(policy, "default-src"), "'self'");
    EXPECT_EQ(directive(policy, "object-src"), "'none'");
    EXPECT_EQ(directive(policy, "frame-src"), "'none'");
    // One script-src, the one the shell adds.
    EXPECT_EQ(policy.find("script-src"), policy.rfind("script-src"));

    EXPECT_EQ(backend_realtime_origin("https://db.example.org"), "wss://db.example.org");
    EXPECT_EQ(backend_realtime_origin("http://127.0.0.1:54321"), "ws://127.0.0.1:54321");
}

TEST(CompressedAssetStore, BytesThatDoNotDecodeCountAsAbsent) {
    static const unsigned char empty_stream[] = {0x3b};  // a valid Brotli stream of zero bytes
    const std::string_view garbage = "this is not brotli";
    const CompressedAsset table[] = {
        {"/index.html", {reinterpret_cast<const char*>(empty_stream), 1}, 0},
        {"/broken.js", garbage, 10},
        {"/short.js", {reinterpret_cast<const char*>(empty_stream), 1}, 5},
    };
    CompressedAssetStore store(table, {"'sha256-x'"});
    // A record of zero bytes with an empty stream decodes to an empty string, with or without the
    // leading slash.
    EXPECT_EQ(store.get("/index.html"), std::string());
    EXPECT_EQ(store.get("index.html"), std::string());
    EXPECT_FALSE(store.get("/broken.js"));
    // This stream decodes to 0 bytes against the 5 recorded, so the entry counts as absent.
    EXPECT_FALSE(store.get("/short.js"));
    EXPECT_FALSE(store.get("/missing"));
    EXPECT_EQ(store.script_hashes("/index.html"), std::vector<std::string>{"'sha256-x'"});
    // Non-HTML paths get no hashes.
    EXPECT_TRUE(store.script_hashes("/assets/a.js").empty());
}

}  // namespace
}  // namespace selvras
