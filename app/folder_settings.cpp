/*
 * Checks and stores the DJ's folder settings. Each root text is canonicalised on the blocking pool
 * and judged against the member's picks and the never-authorised rules. The two shell scopes and
 * `authorized_roots` are then replaced under one write lock, and only after that is the download
 * folder created and stored. Every refusal returns before anything is written, but a failure to
 * create the download folder comes after the roots were already replaced. Helpers decode UTF-8 to
 * decide when a download text counts as blank.
 */
#include "app/folder_settings.hpp"

#include <algorithm>
#include <system_error>

#include "platform/runtime/runtime.hpp"

namespace selvras {

namespace fs = std::filesystem;

namespace {

// The answer when a blocking job yields no result, as opposed to the file system's own message.
constexpr const char* background_task_failed = "background task failed";

// The canonical folder a root text names, or nothing when it names none.
std::optional<fs::path> canonical_folder(const std::string& text) {
    // An empty text is skipped without asking the file system. A relative text is resolved against
    // the current directory and links are followed, so a link to b and b/../a both end as the real
    // folder.
    if (text.empty()) return std::nullopt;
    std::error_code error;
    fs::path canonical = fs::canonical(fs::path(text), error);
    // A path that exists but is a file, or whose type cannot be read, names no folder.
    if (error || !fs::is_directory(canonical, error) || error) return std::nullopt;
    return canonical;
}

std::expected<fs::path, std::string> create_download_folder(const std::string& text) {
    std::error_code error;
    // Creates every missing parent. An existing folder is no error, but a file in the way is, and
    // its system message becomes the answer.
    fs::create_directories(fs::path(text), error);
    if (error) return std::unexpected(error.message());
    fs::path canonical = fs::canonical(fs::path(text), error);
    if (error) return std::unexpected(error.message());
    return canonical;
}

// Decodes one UTF-8 code point at `i`; a broken sequence counts as a
// non-space character.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    // The length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. A continuation byte, or 0xF8 and above, gives 0.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // A bad lead byte, or a sequence cut off by the end of the text, yields U+FFFD and moves on
    // one byte, so "\xff" is not blank.
    if (length == 0 || i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead byte, then adds six bits per continuation byte: E3 80 80
    // gives 0x3, then 0xC0, then 0x3000, the ideographic space.
    char32_t point = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (byte(i + k) & 0x3F);
    i += length;
    return point;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool path_list_contains(const fs::path& path, const std::vector<fs::path>& paths) {
    // Compares whole component lists by their native text, so case matters, and neither a parent
    // nor a child of a listed path matches.
    return std::ranges::any_of(paths, [&](const fs::path& other) {
        return std::ranges::equal(path, other, [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); });
    });
}

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!is_unicode_space(next_code_point(text, i))) return false;
    }
    return true;
}

rt::awaitable<std::expected<void, std::string>> p2p_configure_paths(AppHandle& app, P2pState& state,
                                                                    const FolderGrants& grants,
                                                                    std::vector<std::string> authorized_roots,
                                                                    std::optional<std::string> download_root) {
    rt::Handle runtime = rt::Handle::current();
    std::vector<fs::path> current_roots;
    {
        // The current roots are copied out and the lock is dropped before any path is resolved.
        // They decide whether an unpicked folder may stay.
        auto guard = co_await state.authorized_roots.read();
        current_roots = *guard;
    }

    std::vector<fs::path> roots;
    for (const std::string& text : authorized_roots) {
        // Temporaries never span a co_await here: g++ 12 destroys some twice.
        auto job = runtime.spawn_blocking([text] { return canonical_folder(text); });
        // A job that yields nothing and a text that names no folder are both skipped the same way.
        auto resolved = co_await job.join();
        if (!resolved || !*resolved) continue;
        // A folder the member picked (or one already authorised); nothing is
        // changed when one is refused.
        if (auto refused = grants.refusal(**resolved)) {
            // An unpicked folder is kept only when it is already a root and no never-authorised
            // rule hits it. For example, with empty grants and roots [/m/a], sending /m/a again
            // succeeds.
            if (!path_list_contains(**resolved, current_roots) ||
                never_authorised_reason(**resolved, grants.home())) {
                co_return std::unexpected(std::move(*refused));
            }
        }
        // Duplicates after canonicalisation keep their first position: a, link-to-b, a, b gives
        // [a, b].
        if (!path_list_contains(**resolved, roots)) roots.push_back(std::move(**resolved));
    }

    // A missing or blank download text makes the download folder empty at the end; it does not
    // keep its earlier value.
    const bool wants_download = download_root && !is_blank(*download_root);
    if (wants_download) {
        // The download folder may not exist yet: judged by where it will be.
        auto job = runtime.spawn_blocking([text = *download_root] {
            std::error_code error;
            // Resolves the existing part of the path and appends the missing rest lexically, so a
            // folder still to be created is judged by the parent that will hold it.
            fs::path where = fs::weakly_canonical(fs::absolute(fs::path(text), error), error);
            return error ? std::optional<fs::path>() : std::optional(where);
        });
        auto where = co_await job.join();
        if (where && *where) {
            std::optional<fs::path> current_download;
            {
                auto guard = co_await state.download_root.read();
                current_download = *guard;
            }
            auto refused = grants.refusal(**where);
            // The same rule as for roots: an unpicked place passes only if it already is the
            // download folder and no never-authorised rule hits it.
            if (refused && (current_download != **where || never_authorised_reason(**where, grants.home()))) {
                co_return std::unexpected(std::move(*refused));
            }
        }
    }

    {
        // The scopes follow the authorised folders exactly: what the DJ no
        // longer authorises stops being readable by the page. Set under the
        // same lock, two calls at once cannot leave them apart.
        auto guard = co_await state.authorized_roots.write();
        // Both scopes get exactly the new list, so a dropped folder stops resolving and an empty
        // list empties them.
        app.fs_scope().replace_folders(roots);
        app.asset_scope().replace_folders(roots);
        *guard = std::move(roots);
    }

    std::optional<fs::path> download;
    if (wants_download) {
        // Created only after the roots are stored. A failure here returns an error but leaves the
        // new roots in place and the earlier download folder unchanged.
        auto job = runtime.spawn_blocking([text = *download_root] { return create_download_folder(text); });
        auto created = co_await job.join();
        if (!created) co_return std::unexpected(std::string(background_task_failed));
        if (!*created) co_return std::unexpected(created->error());
        download = std::move(**created);
    }
    {
        auto guard = co_await state.download_root.write();
        *guard = std::move(download);
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace selvras
