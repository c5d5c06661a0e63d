/*
 * Two commands that resolve a path on the runtime's blocking pool and then, back on the runtime,
 * check the canonical result against a snapshot of the authorised folders. Counting also admits a
 * folder the picked-folder check approves, then walks that folder in a second blocking job.
 * Validation returns the canonical path as text. The error texts are the Spanish messages shown to
 * the user; the exception is the shared text for a job that failed.
 */
#include "app/library/path_commands.hpp"

#include "app/library/media_files.hpp"
#include "platform/runtime/runtime.hpp"

namespace selvras::library {

namespace {

constexpr const char* background_task_failed = "background task failed";

}  // namespace

rt::awaitable<std::expected<std::uint64_t, std::string>> p2p_count_media_files(AuthorizedRoots& roots,
                                                                              PickedFolderCheck picked,
                                                                              std::string root) {
    // The join wraps this expected in its own result. An empty outer layer means the job itself
    // failed. An error inside it is the resolution message, which is passed on as it is.
    auto resolve = rt::spawn_blocking([root = std::move(root)]() -> std::expected<std::string, std::string> {
        auto canonical = canonicalize(root);
        if (!canonical) return std::unexpected(std::string("La carpeta seleccionada no existe o no se puede leer."));
        auto stat = file_stat(*canonical, true);
        if (!stat || !stat->is_folder) return std::unexpected(std::string("La ruta seleccionada no es una carpeta."));
        return std::move(*canonical);
    });
    auto folder = co_await resolve.join();
    if (!folder) co_return std::unexpected(std::string(background_task_failed));
    if (!*folder) co_return std::unexpected(folder->error());
    std::vector<std::filesystem::path> allowed = co_await snapshot(roots);
    // Containment is judged on the canonical folder, so a path with .. or a link counts by where
    // it leads. An empty picked check never approves.
    if (!lies_within_any(**folder, allowed) && !(picked && picked(std::filesystem::path(**folder)))) {
        co_return std::unexpected(std::string("La carpeta seleccionada todavía no está autorizada."));
    }

    // The walk starts only after the check passes, and the canonical folder is moved into the job.
    auto count = rt::spawn_blocking([folder = std::move(**folder)] { return count_media_files(folder); });
    auto counted = co_await count.join();
    if (!counted) co_return std::unexpected(std::string(background_task_failed));
    co_return *counted;
}

rt::awaitable<std::expected<std::string, std::string>> p2p_validate_audio_path(AuthorizedRoots& roots,
                                                                               std::string path) {
    auto resolve = rt::spawn_blocking([path = std::move(path)]() -> std::expected<std::string, std::string> {
        auto canonical = canonicalize(path);
        if (!canonical) return std::unexpected(std::string("El archivo ya no existe en la carpeta mapeada."));
        auto stat = file_stat(*canonical, true);
        if (!stat || !stat->is_regular_file || !is_supported_media_file(*canonical)) {
            return std::unexpected(std::string("El archivo no es un formato multimedia compatible."));
        }
        return std::move(*canonical);
    });
    auto file = co_await resolve.join();
    if (!file) co_return std::unexpected(std::string(background_task_failed));
    if (!*file) co_return std::unexpected(file->error());

    std::vector<std::filesystem::path> allowed = co_await snapshot(roots);
    // Unlike counting, validation has no picked-folder exception: only an authorised folder admits
    // a file.
    if (!lies_within_any(**file, allowed)) {
        co_return std::unexpected(std::string("La carpeta del archivo todavía no está autorizada para reproducción."));
    }
    // The canonical path is returned, not the one given, passed through lossy_text to become a
    // string.
    co_return lossy_text(**file);
}

}  // namespace selvras::library
