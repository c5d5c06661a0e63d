/*
 * Tests the asset schemes against an in-memory store and a real temporary folder tree. They cover
 * percent decoding, the application scheme's lookup order and fallback, the policy header on
 * pages, the asset scheme's scope checks, and extension-based content types.
 */
#include "platform/shell/asset_protocol.hpp"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace selvras {
namespace {

namespace fs = std::filesystem;

// An AssetStore over a map; std::less<> lets get look up a string_view without building a string,
// and only /index.html has a script hash.
class MapStore final : public AssetStore {
public:
    explicit MapStore(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
    std::optional<std::string> get(std::string_view path) const override {
        auto found = files_.find(path);
        if (found == files_.end()) return std::nullopt;
        return found->second;
    }
    std::vector<std::string> script_hashes(std::string_view page) const override {
        if (page == "/index.html") return {"'sha256-abc='"};
        return {};
    }

private:
    std::map<std::string, std::string, std::less<>> files_;
};

AppContext test_context() {
    AppContext context;
    // The configured script-src is there to show that the served policy drops it in favour of the
    // shell's own.
    context.csp = {{"default-src", "'self'"}, {"script-src", "'unsafe-eval'"}, {"object-src", "'none'"}};
    // "/a b.css" holds a space, so a request must decode "%20" to reach it.
    context.assets = std::make_shared<MapStore>(std::map<std::string, std::string, std::less<>>{
        {"/index.html", "<html>entry</html>"},
        {"/app.js", "js"},
        {"/about.html", "about"},
        {"/docs/index.html", "docs"},
        {"/a b.css", "spaced"},
    });
    return context;
}

TEST(PercentDecode, DecodesAndRefusesBrokenEscapes) {
    EXPECT_EQ(percent_decode("%2Fhome%2fdj%20x").value(), "/home/dj x");
    EXPECT_EQ(percent_decode("plain").value(), "plain");
    // Each fails differently: "%" and "%4" lack two characters after the mark, "%zz" has no hex
    // digits, "a%0" ends inside its escape, and "%00" decodes to NUL.
    for (const char* bad : {"%", "%4", "%zz", "a%0", "%00"}) EXPECT_FALSE(percent_decode(bad)) << bad;
}

TEST(ServeAppAsset, FollowsTheLookupOrderAndFallsBackToTheEntryPage) {
    AppContext context = test_context();
    struct Case {
        const char* request;
        const char* served;
    };
    // "/app.js?v=2" loses its query and "/app.js/" its trailing slash. "/missing/thing" and the
    // parent-reference path match no stored candidate and fall back to the entry page.
    for (const Case& c : {Case{"/", "index.html"}, Case{"", "index.html"}, Case{"/app.js", "app.js"},
                          Case{"/app.js/", "app.js"}, Case{"/about", "about.html"},
                          Case{"/docs", "docs/index.html"}, Case{"/a%20b.css", "a b.css"},
                          Case{"/missing/thing", "index.html"}, Case{"/app.js?v=2", "app.js"},
                          Case{"/../../etc/passwd", "index.html"}}) {
        auto served = serve_app_asset(context, c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
    }
}

TEST(ServeAppAsset, PagesCarryThePolicyWithTheShellsScriptSource) {
    AppContext context = test_context();
    auto page = serve_app_asset(context, "/").value();
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // Configured directives come first, minus script-src, then script-src with 'self' and the
    // store's hash for /index.html.
    EXPECT_EQ(page.content_security_policy.value(),
              "default-src 'self'; object-src 'none'; script-src 'self' 'sha256-abc='");
    auto script = serve_app_asset(context, "/app.js").value();
    EXPECT_EQ(script.bytes, "js");
    EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
    // Only HTML candidates get a policy, so a script has none.
    EXPECT_FALSE(script.content_security_policy);

    // With a store but no entry page, even the last fallback finds nothing; this is the one case
    // where serve_app_asset gives nothing.
    AppContext empty;
    empty.assets = std::make_shared<MapStore>(std::map<std::string, std::string, std::less<>>{});
    EXPECT_FALSE(serve_app_asset(empty, "/"));
}

TEST(ResolveAssetFile, ServesOnlyFilesInsideTheScope) {
    // The temporary folder is canonicalised first so the expected paths equal the canonical ones
    // that resolve_asset_file returns, even where the temp path runs through a symlink.
    fs::path root = fs::canonical(fs::temp_directory_path()) / "selvras-asset-protocol-test";
    // Clears what an earlier run left, since create_symlink throws when the link already exists.
    fs::remove_all(root);
    fs::create_directories(root / "music");
    fs::create_directories(root / "other");
    std::ofstream(root / "music" / "track one.mp3") << "x";
    std::ofstream(root / "other" / "secret.txt") << "s";
    // link.mp3 sits in the scope folder by name but points outside it, at other/secret.txt.
    fs::create_symlink(root / "other" / "secret.txt", root / "music" / "link.mp3");

    PathScope scope;
    scope.replace_folders({root / "music"});
    // Escapes every '/' and space, giving "/%2F...%2Fmusic%2Ftrack%20one.mp3"; the extra leading
    // slash matches the URL form of the header's example.
    auto encoded = [](const fs::path& path) {
        std::string out = "/";
        for (char c : path.string()) out += c == '/' ? std::string("%2F") : c == ' ' ? std::string("%20") : std::string(1, c);
        return out;
    };
    EXPECT_EQ(resolve_asset_file(scope, encoded(root / "music" / "track one.mp3")).value(),
              root / "music" / "track one.mp3");
    // The form with only the space escaped resolves to the same file.
    EXPECT_EQ(resolve_asset_file(scope, (root / "music" / "track%20one.mp3").string()).value(),
              root / "music" / "track one.mp3");
    // Escapes through ".." and through a symlink are both refused.
    EXPECT_FALSE(resolve_asset_file(scope, encoded(root / "music" / ".." / "other" / "secret.txt")));
    EXPECT_FALSE(resolve_asset_file(scope, encoded(root / "music" / "link.mp3")));
    EXPECT_FALSE(resolve_asset_file(scope, encoded(root / "music")));  // a folder is not a file
    EXPECT_FALSE(resolve_asset_file(scope, "/%zz"));
    EXPECT_FALSE(resolve_asset_file(scope, "/"));
    // With no folders in the scope, even the file inside music is refused.
    scope.replace_folders({});
    EXPECT_FALSE(resolve_asset_file(scope, encoded(root / "music" / "track one.mp3")));
    fs::remove_all(root);
}

TEST(ContentType, FollowsTheExtension) {
    EXPECT_EQ(content_type_for("/x/Track.MP3"), "audio/mpeg");
    EXPECT_EQ(content_type_for("a.flac"), "audio/flac");
    EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace selvras
