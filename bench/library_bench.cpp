// The media library beside the tools a person would use for the same work:
// walking and counting a library (find), an incremental rescan of an
// unchanged library (find -printf '%s %T@'), embedded tag reading on one
// thread (exiftool -fast2 -j, mutagen-inspect), a manifest of 1,000,000
// entries saved and loaded (jq length on the same file) and a catalog store
// of 10,000 entries (SQLite, one transaction, default durability).
//
//   library_bench [--files N] [--peer-files N] [--manifest N] [--catalog N] [--runs N] [--dir PATH]
//
// The library is --files small tagged files (20,000) of the four tag formats,
// copies of the tag reader's fixture files, written below a temporary folder
// (or --dir) and removed afterwards. exiftool and mutagen read the first
// --peer-files of them (2,000; they are slow), the library reader all of
// them; both are reported in files per second. Our figures are the best of
// --runs runs; each peer command runs once after a warm-up run of our own.
// A peer that is not installed is reported as absent (scripts/bench installs
// them). Ratios are peer time / our time: above 1 means we are faster. The
// last line is tag reading's ratio to exiftool.
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/library/catalog_index.hpp"
#include "app/library/folder_scans.hpp"
#include "app/library/library_manifest.hpp"
#include "app/library/media_files.hpp"
#include "app/library/tag_reader.hpp"
#include "platform/fs/dir_walk.hpp"

namespace {

namespace fs = std::filesystem;
using namespace selvras;
using namespace selvras::library;
using Clock = std::chrono::steady_clock;

// Prints the message after the program name on stderr and exits with status 1, so every check in
// the bench stops the whole run at the first failure.
[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "library_bench: {}\n", what);
    std::exit(1);
}

// Command-line settings; the values here apply when a flag is not given, and an empty dir means a
// fresh temporary folder is made for the run.
struct Options {
    std::size_t files = 20'000;
    std::size_t peer_files = 2'000;
    std::size_t manifest = 1'000'000;
    std::size_t catalog = 10'000;
    int runs = 3;
    std::string dir;
};

// Measures one call in wall time on the steady clock, so a change to the system clock during a run
// cannot skew the figure.
double seconds_of(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps the shortest of the timings; starting at 1e300 lets the first run always replace it, and
// parse holds runs at 1 or more, so a measured time is always returned.
double best_of(int runs, const std::function<void()>& work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(work));
    return best;
}

// Asks the shell with command -v whether the tool can be found, discarding all output; exit status
// 0 means it was found.
bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Runs a shell command and answers its time, or nothing when it failed.
std::optional<double> time_command(const std::string& command) {
    // elapsed only becomes non-empty when the command exits with status 0, and is then overwritten
    // with the measured time, which includes starting the shell itself.
    std::optional<double> elapsed;
    double t = seconds_of([&] {
        if (std::system(command.c_str()) == 0) elapsed = 0;
    });
    if (elapsed) elapsed = t;
    return elapsed;
}

// Wraps text in single quotes for the shell and turns each quote inside it into '\'' (close,
// escaped quote, reopen); for example it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Reads the whole file in binary mode; a file that cannot be opened ends the bench.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the library ----

struct Library {
    // root is the folder the library was written below; files holds every written path in creation
    // order, and the peer list and the catalog entries index into it.
    std::string root;
    std::vector<std::string> files;
};

// Writes count copies of the four fixtures, picked round-robin by i % 4, into Artist (i %
// 20)/Album ((i / 20) % 10); for i = 437 that is the flac fixture at Artist 17/Album 01/00437
// Track.flac.
Library make_library(const std::string& root, std::size_t count) {
    const std::string fixtures = LIBRARY_FIXTURES;
    const std::vector<std::pair<std::string, std::string>> templates = {
        {"mp3", read_file(fixtures + "/id3v23.mp3")},
        {"flac", read_file(fixtures + "/vorbis.flac")},
        {"wav", read_file(fixtures + "/info.wav")},
        {"m4a", read_file(fixtures + "/item_list.m4a")},
    };
    Library library{root, {}};
    for (std::size_t i = 0; i < count; ++i) {
        const auto& [extension, bytes] = templates[i % templates.size()];
        std::string folder = fmt::format("{}/Artist {:02}/Album {:02}", root, i % 20, (i / 20) % 10);
        // Indices 0 to 199 map one-to-one onto the 200 folder pairs, so each folder is created on
        // its first use and every later file lands in one that already exists.
        if (i < 200) fs::create_directories(folder);
        std::string path = fmt::format("{}/{:05} Track.{}", folder, i, extension);
        // The temporary stream is closed at the end of this statement, so each file is complete on
        // disk before the next one is written.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        library.files.push_back(std::move(path));
    }
    return library;
}

// ---- the rows ----

struct Row {
    // task labels the row; ours and theirs are preformatted figures; peer names the compared tool;
    // ratio is empty when the peer is absent or failed; target is the hoped-for ratio as text.
    std::string task;
    std::string ours;
    std::string peer;
    std::string theirs;
    std::optional<double> ratio;
    std::string target;
};

std::string time_text(double seconds) { return fmt::format("{:.3f} s", seconds); }

// Prints a header and one aligned line per row, with a dash where there is no ratio.
void print(const std::vector<Row>& rows) {
    fmt::print("{:<34} {:>16} {:<30} {:>16} {:>8} {:>8}\n", "task", "selvras", "peer", "peer", "ratio", "target");
    for (const Row& r : rows) {
        fmt::print("{:<34} {:>16} {:<30} {:>16} {:>8} {:>8}\n", r.task, r.ours, r.peer, r.theirs,
                   r.ratio ? fmt::format("{:.2f}x", *r.ratio) : "-", r.target);
    }
}

// Walks the tree and counts only regular files whose names are supported media files; main checks
// the total against the number written.
std::uint64_t count_all(const std::string& root) {
    std::uint64_t count = 0;
    DirWalker walker(root);
    while (walker.next()) {
        if (walker.kind() == WalkKind::file && is_supported_media_file(walker.name())) ++count;
    }
    return count;
}

// Records each file's current size and modification time under its relative path, so a delta scan
// against this index should find every file unchanged.
ManifestIndex unchanged_index(const Library& library) {
    ManifestIndex index;
    for (const std::string& path : library.files) {
        auto joined = join_relative_path(library.root, path);
        if (!joined) fail("cannot describe " + path);
        index[joined->first] = KnownFile{joined->second.bytes, joined->second.modified_at_ms, true, false};
    }
    return index;
}

// Makes count synthetic entries whose fields all derive from i, so every run saves identical data;
// for i = 5 the path is Artist 005/Album 05/0000005 Track.mp3, the folder suffix is 5 % 7 = 5,
// every third entry gets a genre and every even one is offered.
std::vector<LibraryManifestEntry> manifest_entries(std::size_t count) {
    std::vector<LibraryManifestEntry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        LibraryManifestEntry& e = entries[i];
        e.track_id = fmt::format("{:08x}-5b1c-4f7a-9c2e-{:012x}", i * 2654435761u % 0xFFFFFFFFu, i);
        e.folder_id = fmt::format("3d9e2b6a-1f4c-4e8a-b7d5-{:012x}", i % 7);
        e.source_relative_path = fmt::format("Artist {:03}/Album {:02}/{:07} Track.mp3", i % 500, i % 37, i);
        e.bytes = 4'000'000 + i;
        e.modified_at_ms = 1'700'000'000'000 + i;
        if (i % 3 == 0) e.genre = "Deep House";
        e.available = true;
        e.offered = i % 2 == 0;
        e.scanner_version = 6;
    }
    return entries;
}

// Builds count catalog entries by cycling through the library files; the "#i" suffix keeps each
// key distinct when count exceeds the file count and a file is reused. Tags are read here, outside
// any timing.
std::vector<LocalCatalogEntry> catalog_entries(const Library& library, std::size_t count) {
    std::vector<LocalCatalogEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& path = library.files[i % library.files.size()];
        auto joined = join_relative_path(library.root, path);
        if (!joined) fail("cannot describe " + path);
        LocalCatalogEntry e;
        e.folder_id = "3d9e2b6a-1f4c-4e8a-b7d5-000000000001";
        e.source_relative_path = fmt::format("{}#{}", joined->first, i);
        e.file = std::move(joined->second);
        e.file.metadata = read_embedded_tags(path);
        e.catalog_state = "ready";
        entries.push_back(std::move(e));
    }
    return entries;
}

// The same rows in SQLite: key text primary key, value blob, one transaction;
// opening and closing the file count, as they do for ours.
double sqlite_store(const std::string& path, const std::vector<LocalCatalogEntry>& entries) {
    return seconds_of([&] {
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("sqlite3_open");
        auto exec = [&](const char* sql) {
            if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
        };
        exec("BEGIN");
        // The table is created in the same transaction as the inserts, keyed on text with no
        // separate rowid.
        exec("CREATE TABLE IF NOT EXISTS media_catalog (key TEXT PRIMARY KEY, value BLOB) WITHOUT ROWID");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO media_catalog VALUES (?1, ?2)", -1, &insert, nullptr);
        std::string key;
        std::string value;
        for (const LocalCatalogEntry& e : entries) {
            // The key is folder_id and the relative path joined by a newline, built in strings
            // reused across rows.
            key.assign(e.folder_id).append(1, '\n').append(e.source_relative_path);
            value.clear();
            e.serialize(value);
            // SQLITE_STATIC is enough because key and value are not changed again until
            // sqlite3_step has run and the statement has been reset.
            sqlite3_bind_text(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
            // Resetting lets the one prepared statement be stepped again for the next row.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec("COMMIT");
        sqlite3_close(db);
    });
}

// Reads flags in pairs: value() takes the next argument or fails when the flag comes last; --runs
// is held at 1 or more, and any unknown argument prints the usage and exits.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--files") o.files = std::stoul(value());
        else if (arg == "--peer-files") o.peer_files = std::stoul(value());
        else if (arg == "--manifest") o.manifest = std::stoul(value());
        else if (arg == "--catalog") o.catalog = std::stoul(value());
        else if (arg == "--runs") o.runs = std::max(1, std::stoi(value()));
        else if (arg == "--dir") o.dir = value();
        else fail("usage: library_bench [--files N] [--peer-files N] [--manifest N] [--catalog N] [--runs N] [--dir PATH]");
    }
    // peer_files cannot exceed files, so writing the peer list never indexes past library.files.
    o.peer_files = std::min(o.peer_files, o.files);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    std::string base = options.dir;
    if (base.empty()) {
        // mkdtemp fills in the XXXXXX in place, so pattern names the created folder afterwards.
        char pattern[] = "/tmp/library-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
        base = pattern;
    }
    const std::string root = base + "/library";
    fmt::print("library_bench: {} files, {}-entry manifest, {}-entry catalog store, best of {} runs, in {}\n",
               options.files, options.manifest, options.catalog, options.runs, base);
    Library library = make_library(root, options.files);
    std::vector<Row> rows;

    // Counting.
    std::uint64_t counted = 0;
    // counted holds the last run's result; a mismatch means the walk missed files or counted extra
    // ones.
    double count = best_of(options.runs, [&] { counted = count_all(root); });
    if (counted != options.files) fail(fmt::format("counted {} of {} files", counted, options.files));
    // Each peer command runs once, after our runs have read the same tree; the ratio is peer time
    // over ours, so find taking 0.2 s against our 0.1 s shows 2.00x.
    auto find_count = time_command("find " + quote(root) + " -type f | wc -l > /dev/null");
    rows.push_back({"count media files", time_text(count), "find -type f | wc -l",
                    find_count ? time_text(*find_count) : "failed",
                    find_count ? std::optional(*find_count / count) : std::nullopt, ">= 1.0x"});

    // The incremental rescan of an unchanged library.
    ManifestIndex index = unchanged_index(library);
    std::uint64_t batches = 0;
    // Counts only batch events, summed over all runs; any non-zero total means the scan reported
    // changes in a library that has none.
    EventSink sink = [&](std::string_view event, std::string) { batches += event == "slv-scan-batch"; };
    double rescan = best_of(options.runs, [&] { scan_folder_delta_files(root, "bench", index, sink); });
    if (batches != 0) fail("the unchanged library sent batches");
    auto find_stat = time_command("find " + quote(root) + " -type f -printf '%s %T@\\n' > /dev/null");
    rows.push_back({"incremental rescan, unchanged", time_text(rescan), "find -printf '%s %T@'",
                    find_stat ? time_text(*find_stat) : "failed",
                    find_stat ? std::optional(*find_stat / rescan) : std::nullopt, ">= 1.0x"});

    // Tag reading on one thread.
    std::size_t read_ok = 0;
    double tags = best_of(options.runs, [&] {
        read_ok = 0;
        // A file counts when its metadata came from somewhere other than the filename; read_ok is
        // reset each run, so only the last run is checked.
        for (const std::string& path : library.files) read_ok += read_embedded_tags(path).metadata_source != "filename";
    });
    if (read_ok != options.files) fail(fmt::format("tags found in {} of {} files", read_ok, options.files));
    // Ours covers all files and the peers only peer_files, so rates are compared: 20,000 files in
    // 0.5 s is 40,000/s, exiftool reading 2,000 in 4 s is 500/s, a ratio of 80.00x.
    double ours_per_second = static_cast<double>(options.files) / tags;
    std::string list = base + "/peer-files.txt";
    {
        // The inner scope closes the stream, so the list is flushed before the peer commands read
        // it.
        std::ofstream out(list);
        for (std::size_t i = 0; i < options.peer_files; ++i) out << library.files[i] << '\n';
    }
    std::optional<double> exiftool_ratio;
    for (const auto& [peer, command] :
         {std::pair<std::string, std::string>{"exiftool -fast2 -j", "exiftool -fast2 -j -q -@ " + quote(list)},
          {"mutagen-inspect", "xargs -d '\\n' -a " + quote(list) + " mutagen-inspect"}}) {
        // The first word of the label is the tool name, used to probe for it and to pick out the
        // exiftool ratio and target.
        std::string tool = peer.substr(0, peer.find(' '));
        std::optional<double> t;
        if (have(tool)) t = time_command(command + " > /dev/null 2>&1");
        std::optional<double> theirs_per_second;
        if (t) theirs_per_second = static_cast<double>(options.peer_files) / *t;
        std::optional<double> ratio;
        if (theirs_per_second) ratio = ours_per_second / *theirs_per_second;
        if (tool == "exiftool") exiftool_ratio = ratio;
        // theirs shows absent when the tool is not installed and failed when its command exited
        // with a non-zero status.
        rows.push_back({"tag reading, 1 thread (files/s)", fmt::format("{:.0f}", ours_per_second), peer,
                        !have(tool) ? "absent" : theirs_per_second ? fmt::format("{:.0f}", *theirs_per_second) : "failed",
                        ratio, tool == "exiftool" ? ">= 5.0x" : ""});
    }

    // The manifest.
    {
        std::vector<LibraryManifestEntry> entries = manifest_entries(options.manifest);
        fs::path manifest = base + "/user-1.json";
        // Every run writes the same manifest path again.
        double save = best_of(options.runs, [&] {
            if (!write_library_manifest(manifest, entries)) fail("manifest save failed");
        });
        // Frees the source entries before loading, so their memory is not held alongside the
        // loaded copy.
        entries.clear();
        entries.shrink_to_fit();
        std::size_t loaded = 0;
        double load = best_of(options.runs, [&] {
            auto read = read_library_manifest_file(manifest);
            if (!read) fail(read.error());
            loaded = read->size();
        });
        if (loaded != options.manifest) fail("the manifest came back short");
        std::optional<double> jq;
        if (have("jq")) jq = time_command("jq length " + quote(manifest.string()) + " > /dev/null");
        // Size in decimal megabytes of the file left by the last save.
        std::string size = fmt::format("{:.0f} MB", static_cast<double>(fs::file_size(manifest)) / 1e6);
        rows.push_back({"manifest save (" + size + ")", time_text(save), "", "", std::nullopt, ""});
        rows.push_back({"manifest load", time_text(load), "jq length", jq ? time_text(*jq) : "absent",
                        jq ? std::optional(*jq / load) : std::nullopt, ">= 1.0x"});
        fs::remove(manifest);
    }

    // The catalog store.
    {
        std::vector<LocalCatalogEntry> entries = catalog_entries(library, options.catalog);
        double store = 1e300;
        double sqlite = 1e300;
        for (int run = 0; run < options.runs; ++run) {
            // Each run writes new files named by run number, so neither store updates data from an
            // earlier run; the two bests are taken independently.
            fs::path db = fmt::format("{}/catalog-{}.tulm", base, run);
            store = std::min(store, seconds_of([&] {
                                 if (auto stored = write_media_catalog(db, entries); !stored) fail(stored.error());
                             }));
            sqlite = std::min(sqlite, sqlite_store(fmt::format("{}/catalog-{}.sqlite", base, run), entries));
        }
        // SQLite runs on every pass, so this row always has a ratio.
        rows.push_back({"catalog store, 1 transaction", time_text(store), "SQLite (default durability)",
                        time_text(sqlite), sqlite / store, ">= 1.0x"});
    }

    fmt::print("\n");
    print(rows);
    // A temporary base is removed whole; with --dir only the library folder goes, and
    // peer-files.txt and each run's catalog files stay in that folder.
    if (options.dir.empty()) fs::remove_all(base);
    else fs::remove_all(root);
    if (exiftool_ratio) fmt::print("\ntag reading vs exiftool -fast2: {:.1f}x\n", *exiftool_ratio);
    else fmt::print("\ntag reading vs exiftool -fast2: exiftool absent\n");
    return 0;
}
