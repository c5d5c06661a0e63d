// Written forms and reading failures of every record.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/records/catalog_records.hpp"
#include "app/records/command_results.hpp"
#include "app/records/scanned_file.hpp"
#include "app/records/service_answers.hpp"
#include "app/records/update_request.hpp"

namespace selvras {
namespace {

// Largest u64, used to check that u64 fields are written as all twenty digits, with no exponent or
// rounding.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Parses `text` as an IPC argument tree. A parse failure is recorded as a non-fatal test failure
// and a null tree is returned, so the calling check still runs and reports its own mismatch
// instead of crashing.
nlohmann::json tree(std::string_view text) {
    auto parsed = json::parse_value_tree(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : nlohmann::json();
}

// The failure message of reading `text` as an argument tree, or "<read>".
template <class T>
std::string tree_failure(std::string_view text) {
    // The reader gets the tree, not the text, so a failure has no position; the "<read>" sentinel
    // lets inputs that read and inputs that fail share one Case table.
    const auto result = json::from_value_tree<T>(tree(text));
    if (result) {
        return "<read>";
    }
    EXPECT_FALSE(result.error().position.has_value()) << "tree failures carry no position";
    return result.error().message;
}

// The failure of reading `text` as a whole JSON text, with its position.
template <class T>
std::string text_failure(std::string_view text) {
    // Unlike tree_failure this returns display(), so every expected message in the text tables
    // ends with its line and column.
    const auto result = json::from_json_text<T>(text);
    return result ? "<read>" : result.error().display();
}

// Calls the record's own serialize member on an empty string; lists of manifest entries are
// written through manifest_entries_to_json instead.
template <class T>
std::string written(const T& value) {
    std::string out;
    value.serialize(out);
    return out;
}

// Sets every optional field. The title holds a quote, a backslash and a newline to check escaping,
// the artist holds non-ASCII letters that are written as raw UTF-8, and the empty album checks
// that an empty string is written as "" rather than null.
MediaMetadata full_metadata() {
    MediaMetadata m;
    m.title = "Say \"Hi\"\\\n";
    m.artist = "Ñandú";
    m.album = "";
    m.version = "Extended Mix";
    m.genre = "House";
    m.year = 1999;
    m.bpm = 124.5;
    m.musical_key = "8A";
    m.comment = "c";
    m.metadata_source = "embedded:id3";
    return m;
}

// Path and file name hold backslashes, quotes and a tab. The metadata has only its required
// source, so every optional field writes as null, and modified_at_ms is larger than 32 bits.
LocalAudioFile sample_file() {
    LocalAudioFile f;
    f.path = "C:\\Music\\\"Quoted\"\tTrack.mp3";
    f.file_name = "\"Quoted\"\tTrack.mp3";
    f.bytes = 1234567;
    f.modified_at_ms = 1718000000123;
    f.metadata.metadata_source = "filename";
    return f;
}

// Exact written form of sample_file(), with keys in a fixed order that is not byte order (path
// before bytes). Other tests splice it into bigger records, so a change to how LocalAudioFile is
// written has to be mirrored here.
constexpr std::string_view kSampleFileJson =
    R"({"path":"C:\\Music\\\"Quoted\"\tTrack.mp3","fileName":"\"Quoted\"\tTrack.mp3",)"
    R"("bytes":1234567,"modifiedAtMs":1718000000123,"metadata":{"title":null,"artist":null,)"
    R"("album":null,"version":null,"genre":null,"year":null,"bpm":null,"musicalKey":null,)"
    R"("comment":null,"metadataSource":"filename"}})";

// ---------------------------------------------------------------- writing

TEST(RecordWriting, ScannedFileRecords) {
    // Key order and escaping of a fully set MediaMetadata: the newline stays a two-character
    // escape, year is a bare integer and bpm keeps its fraction.
    EXPECT_EQ(written(full_metadata()),
              R"({"title":"Say \"Hi\"\\\n","artist":"Ñandú","album":"","version":"Extended Mix",)"
              R"("genre":"House","year":1999,"bpm":124.5,"musicalKey":"8A","comment":"c",)"
              R"("metadataSource":"embedded:id3"})");
    EXPECT_EQ(written(sample_file()), kSampleFileJson);

    MediaMetadata m;
    m.metadata_source = "filename";
    // A negative year is written signed, and an integral bpm of 128 is written as 128.0, so the
    // value still reads as a float in the text.
    m.year = -1;
    m.bpm = 128;
    EXPECT_EQ(written(m),
              R"({"title":null,"artist":null,"album":null,"version":null,"genre":null,"year":-1,)"
              R"("bpm":128.0,"musicalKey":null,"comment":null,"metadataSource":"filename"})");
    // Infinity has no JSON form and is written as null, the same as the unset year.
    m.bpm = std::numeric_limits<double>::infinity();
    m.year.reset();
    EXPECT_EQ(written(m),
              R"({"title":null,"artist":null,"album":null,"version":null,"genre":null,"year":null,)"
              R"("bpm":null,"musicalKey":null,"comment":null,"metadataSource":"filename"})");

    // ~u128{0} is 2^128 - 1 = 340282366920938463463374607431768211455; the check shows that both
    // u64 max and the full u128 range are written as exact decimal digits, not as a rounded
    // double.
    LocalAudioFile big = sample_file();
    big.path = "a";
    big.file_name = "a";
    big.bytes = kU64Max;
    big.modified_at_ms = ~json::u128{0};
    const std::string text = written(big);
    EXPECT_NE(
        text.find(
            R"("bytes":18446744073709551615,"modifiedAtMs":340282366920938463463374607431768211455,)"),
        std::string::npos)
        << text;
}

TEST(RecordWriting, CatalogRecords) {
    LocalCatalogEntry entry{"folder-1", "House/a.mp3", sample_file(), "ready"};
    EXPECT_EQ(written(entry),
              std::string(R"({"folderId":"folder-1","sourceRelativePath":"House/a.mp3","file":)") +
                  std::string(kSampleFileJson) + R"(,"catalogState":"ready"})");

    // Aggregate order is folderId, discovered, indexed, ready, revision, state; revision
    // 1718000000000 needs more than 32 bits.
    LocalFolderStats stats{"f", 10, 9, 8, 1718000000000, "scanning"};
    EXPECT_EQ(written(stats),
              R"({"folderId":"f","discovered":10,"indexed":9,"ready":8,"revision":1718000000000,)"
              R"("state":"scanning"})");

    // Positional fields are trackId, folderId, sourceRelativePath, bytes, modifiedAtMs, genre,
    // available, offered, scannerVersion. `b` has no genre and a zero scanner version, which are
    // still written as null and 0 rather than left out.
    LibraryManifestEntry a{"t1", "f", "a.mp3", 5, 1718000000123, "Techno", true, false, 6};
    LibraryManifestEntry b{"t2", "f", "b/c.flac", 0, 0, std::nullopt, false, true, 0};
    EXPECT_EQ(written(a),
              R"({"trackId":"t1","folderId":"f","sourceRelativePath":"a.mp3","bytes":5,)"
              R"("modifiedAtMs":1718000000123,"genre":"Techno","available":true,"offered":false,)"
              R"("scannerVersion":6})");
    std::string list;
    // The list writer joins each entry's own written form with commas and no spaces inside
    // brackets; an empty list gives "[]".
    manifest_entries_to_json(std::vector{a, b}, list);
    EXPECT_EQ(list, "[" + written(a) + "," + written(b) + "]");
    EXPECT_NE(list.find(R"("genre":null,"available":false,"offered":true,"scannerVersion":0})"),
              std::string::npos);
    std::string empty;
    manifest_entries_to_json({}, empty);
    EXPECT_EQ(empty, "[]");
}

TEST(RecordWriting, CommandResults) {
    // Command answers: u64 max in DownloadedFile is written exactly, an empty removedRelativePaths
    // becomes an empty array rather than null, and strings inside the array are escaped like any
    // other string.
    EXPECT_EQ(written(P2pStartStatus{"node-id", 20, 3}),
              R"({"endpointId":"node-id","maxWaiting":20,"maxActive":3})");
    EXPECT_EQ(written(SharedFileTicket{"blobabc", "a.mp3", 42, "b3"}),
              R"({"ticket":"blobabc","fileName":"a.mp3","bytes":42,"blake3":"b3"})");
    EXPECT_EQ(
        written(DownloadedFile{"/dl/x-a.mp3", kU64Max, "ff00", "b3"}),
        R"({"path":"/dl/x-a.mp3","bytes":18446744073709551615,"sha256":"ff00","blake3":"b3"})");
    EXPECT_EQ(written(DeltaScanSummary{7, 2, {}}),
              R"({"total":7,"skippedFiles":2,"removedRelativePaths":[]})");
    EXPECT_EQ(written(DeltaScanSummary{7, 2, {"a/b.mp3", "c\"d.wav"}}),
              R"({"total":7,"skippedFiles":2,"removedRelativePaths":["a/b.mp3","c\"d.wav"]})");
    EXPECT_EQ(
        written(IndexingProfile{8, 2, 1, 2}),
        R"({"logicalCores":8,"metadataWorkers":2,"p2pPrepareWorkers":1,"cooperativePauseMs":2})");
    EXPECT_EQ(written(RecordingLookup{"T", "A, B", "1999", "house", 100, "https://x/recording/1"}),
              R"({"title":"T","artist":"A, B","year":"1999","genre":"house","score":100,)"
              R"("sourceUrl":"https://x/recording/1"})");
    // Unset optional fields are written as null, so every key stays present.
    EXPECT_EQ(written(RecordingLookup{"T", "A", std::nullopt, std::nullopt, 0, "u"}),
              R"({"title":"T","artist":"A","year":null,"genre":null,"score":0,"sourceUrl":"u"})");
    // An empty optional answer is the bare text null rather than an empty object.
    EXPECT_EQ(json::to_json(std::optional<RecordingLookup>{}), "null");
    EXPECT_EQ(written(BackgroundServiceStatus{false, 0, std::nullopt, true}),
              R"({"connected":false,"lastSuccessAt":0,"lastError":null,"autostartEnabled":true})");
    EXPECT_EQ(
        written(BackgroundServiceStatus{true, 1718000000, "timeout", false}),
        R"({"connected":true,"lastSuccessAt":1718000000,"lastError":"timeout","autostartEnabled":false})");
    EXPECT_EQ(
        written(ChartEntry{"Techno", 1, "T", "A", "Deezer", "https://d/1", "1", std::nullopt,
                           std::nullopt}),
        R"({"genre":"Techno","rank":1,"title":"T","artist":"A","sourceName":"Deezer",)"
        R"("sourceUrl":"https://d/1","sourceItemId":"1","imageUrl":null,"publishedAt":null})");
    EXPECT_EQ(written(ChartEntry{"G", 2, "T", "A", "S", "U", "I", "img", "2024-06-01"}),
              R"({"genre":"G","rank":2,"title":"T","artist":"A","sourceName":"S","sourceUrl":"U",)"
              R"("sourceItemId":"I","imageUrl":"img","publishedAt":"2024-06-01"})");
    EXPECT_EQ(json::to_json(std::vector<ChartEntry>{}), "[]");
    MediaMetadata m;
    m.metadata_source = "embedded:vorbis";
    m.title = "T";
    EXPECT_EQ(
        written(MediaMetadataItem{"/m/a.flac", m}),
        R"({"path":"/m/a.flac","metadata":{"title":"T","artist":null,"album":null,"version":null,)"
        R"("genre":null,"year":null,"bpm":null,"musicalKey":null,"comment":null,)"
        R"("metadataSource":"embedded:vorbis"}})");
}

// An unknown totalBytes is null while receivedBytes stays 0. ScanBatch and ScanFileEvent embed
// kSampleFileJson unchanged, so a scanned file is written the same wherever it appears. Each
// payload type also carries a fixed event_name constant, checked below.
TEST(RecordWriting, EventPayloads) {
    EXPECT_EQ(
        written(TransferProgress{"t-1", "queued", 0, std::nullopt, 4, 3}),
        R"({"transferId":"t-1","phase":"queued","receivedBytes":0,"totalBytes":null,"waiting":4,"active":3})");
    EXPECT_EQ(
        written(TransferProgress{"t-1", "downloading", 10, 100, 0, 1}),
        R"({"transferId":"t-1","phase":"downloading","receivedBytes":10,"totalBytes":100,"waiting":0,"active":1})");
    EXPECT_EQ(written(ScanBatch{"s", {}}), R"({"scanId":"s","files":[]})");
    EXPECT_EQ(written(ScanBatch{"s", {sample_file(), sample_file()}}),
              std::string(R"({"scanId":"s","files":[)") + std::string(kSampleFileJson) + "," +
                  std::string(kSampleFileJson) + "]}");
    EXPECT_EQ(written(ScanProgress{"s", 99}), R"({"scanId":"s","scanned":99})");
    EXPECT_EQ(written(ScanFileEvent{"s", sample_file()}),
              std::string(R"({"scanId":"s","file":)") + std::string(kSampleFileJson) + "}");
    EXPECT_EQ(written(SessionTokens{"at", "rt"}), R"({"accessToken":"at","refreshToken":"rt"})");
    EXPECT_EQ(TransferProgress::event_name, "slv-transfer-progress");
    EXPECT_EQ(ScanBatch::event_name, "slv-scan-batch");
    EXPECT_EQ(ScanProgress::event_name, "slv-scan-progress");
    EXPECT_EQ(ScanFileEvent::event_name, "slv-scan-file");
    EXPECT_EQ(SessionTokens::event_name, "slv-background-session-refreshed");
}

// Every written record is valid JSON whose values read back as written.
TEST(RecordWriting, WrittenTextsParseBackThroughTheLibrary) {
    // nlohmann::json acts as an independent parser: the escaped path must decode back to the raw
    // string, the null bpm must parse as JSON null, and deserialize must rebuild an equal record
    // from that tree.
    const std::string text = written(LocalCatalogEntry{"f", "p", sample_file(), "ready"});
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["file"]["path"], sample_file().path);
    EXPECT_EQ(parsed["file"]["metadata"]["bpm"], nullptr);
    const auto back = LocalCatalogEntry::deserialize(parsed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, (LocalCatalogEntry{"f", "p", sample_file(), "ready"}));
}

// ---------------------------------------------------- reading from the tree

struct Case {
    const char* input;
    const char* message;  // "<read>" when the input reads
};

// Smallest MediaMetadata input that reads, because metadataSource is its only required key.
constexpr std::string_view kMeta = R"({"metadataSource":"filename"})";

TEST(TreeReading, LocalAudioFileAndMediaMetadata) {
    // Unknown keys such as sha256 are ignored. A negative integer is an invalid value, while a
    // float, even 1.0e3, is an invalid type. 2^64 = 18446744073709551616 overflows the tree's
    // integers and arrives as a float, so it fails u128 although it would fit. Keys match
    // case-sensitively. Array form is positional with exactly five elements, and an element error
    // is reported before the extra-element error.
    const Case audio[] = {
        {R"({"path":"p","fileName":"f","bytes":0,"modifiedAtMs":1,"metadata":{"metadataSource":"x"}})",
         "<read>"},
        {R"({"path":"p","fileName":"f","bytes":0,"modifiedAtMs":1,"metadata":{"metadataSource":"x"},"sha256":"ab"})",
         "<read>"},
        {R"({"path":"p","fileName":"f","bytes":0,"modifiedAtMs":1,"metadata":null})",
         "invalid type: null, expected struct MediaMetadata"},
        {R"({"path":"p","fileName":"f","bytes":0,"modifiedAtMs":1})", "missing field `metadata`"},
        {R"({"path":"p","fileName":"f","bytes":-1,"modifiedAtMs":1,"metadata":{"metadataSource":"x"}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"path":"p","fileName":"f","bytes":1.5,"modifiedAtMs":1,"metadata":{"metadataSource":"x"}})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"path":"p","fileName":"f","bytes":1.0e3,"modifiedAtMs":1,"metadata":{"metadataSource":"x"}})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"({"path":"p","fileName":"f","bytes":"123","modifiedAtMs":1,"metadata":{"metadataSource":"x"}})",
         "invalid type: string \"123\", expected u64"},
        {R"({"path":"p","fileName":"f","bytes":0,"modifiedAtMs":18446744073709551615,"metadata":{"metadataSource":"x"}})",
         "<read>"},
        {R"({"path":"p","fileName":"f","bytes":0,"modifiedAtMs":18446744073709551616,"metadata":{"metadataSource":"x"}})",
         "invalid type: floating point `1.8446744073709552e19`, expected u128"},
        {R"({"path":"p","fileName":"f","bytes":0,"modifiedAtMs":-5,"metadata":{"metadataSource":"x"}})",
         "invalid value: integer `-5`, expected u128"},
        {R"({"path":"p","filename":"f","bytes":0,"modifiedAtMs":1,"metadata":{"metadataSource":"x"}})",
         "missing field `fileName`"},
        {R"({"bytes":0})", "missing field `path`"},
        {R"({"path":null,"fileName":"f","bytes":0,"modifiedAtMs":1,"metadata":{"metadataSource":"x"}})",
         "invalid type: null, expected a string"},
        // Keys come in byte order: of two bad values, the one under "bytes".
        {R"({"path":7,"fileName":"f","bytes":true,"modifiedAtMs":1,"metadata":{"metadataSource":"x"}})",
         "invalid type: boolean `true`, expected u64"},
        // Missing fields are only reported once every present value was good.
        {R"({"path":7})", "invalid type: integer `7`, expected a string"},
        {R"(["p","f",0,1,{"metadataSource":"x"}])", "<read>"},
        {R"(["p","f",0,1])", "invalid length 4, expected struct LocalAudioFile with 5 elements"},
        {R"(["p","f",0,1,{"metadataSource":"x"},6])",
         "invalid length 6, expected fewer elements in array"},
        {R"(["p","f",-1,1,{"metadataSource":"x"},6])", "invalid value: integer `-1`, expected u64"},
        {R"([])", "invalid length 0, expected struct LocalAudioFile with 5 elements"},
        {R"("p")", "invalid type: string \"p\", expected struct LocalAudioFile"},
        {R"(null)", "invalid type: null, expected struct LocalAudioFile"},
        {R"(12)", "invalid type: integer `12`, expected struct LocalAudioFile"},
    };
    for (const auto& c : audio) {
        EXPECT_EQ(tree_failure<LocalAudioFile>(c.input), c.message) << c.input;
    }

    // Only metadataSource is required. year is i32, so 2147483648 (2^31) and -2147483649 (-2^31 -
    // 1) fail as values while -1 reads. In array form the ten fields are positional with
    // metadataSource last: nine elements is a length error, a null tenth element is a type error,
    // and null in the optional slots reads.
    const Case meta[] = {
        {R"({"metadataSource":"filename"})", "<read>"},
        {R"({})", "missing field `metadataSource`"},
        {R"({"title":"t"})", "missing field `metadataSource`"},
        {R"({"metadataSource":null})", "invalid type: null, expected a string"},
        {R"({"metadataSource":"x","year":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"metadataSource":"x","year":-2147483649})",
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"metadataSource":"x","year":-1})", "<read>"},
        {R"({"metadataSource":"x","year":1999.5})",
         "invalid type: floating point `1999.5`, expected i32"},
        {R"({"metadataSource":"x","bpm":"128"})", "invalid type: string \"128\", expected f64"},
        {R"({"metadataSource":"x","bpm":[]})", "invalid type: sequence, expected f64"},
        {R"({"metadataSource":"x","title":{}})", "invalid type: map, expected a string"},
        {R"({"metadataSource":"x","title":5})", "invalid type: integer `5`, expected a string"},
        {R"([null,null,null,null,null,null,null,null,null,"x"])", "<read>"},
        {R"([null,null,null,null,null,null,null,null,null])",
         "invalid length 9, expected struct MediaMetadata with 10 elements"},
        {R"([null,null,null,null,null,null,null,null,null,null])",
         "invalid type: null, expected a string"},
        {R"(true)", "invalid type: boolean `true`, expected struct MediaMetadata"},
    };
    for (const auto& c : meta) {
        EXPECT_EQ(tree_failure<MediaMetadata>(c.input), c.message) << c.input;
    }
}

TEST(TreeReading, ScannedFileValuesAreKeptAsGiven) {
    // Absent optional fields read as unset and are written as null, not left out.
    const auto only_source = MediaMetadata::deserialize(tree(kMeta));
    ASSERT_TRUE(only_source.has_value());
    EXPECT_EQ(written(*only_source),
              R"({"title":null,"artist":null,"album":null,"version":null,"genre":null,"year":null,)"
              R"("bpm":null,"musicalKey":null,"comment":null,"metadataSource":"filename"})");

    // Values are kept verbatim: an empty title stays an empty string rather than becoming unset,
    // spaces around comment survive, and the integer token 128 reads as the double 128.0, which is
    // then written with its fraction.
    const auto m = MediaMetadata::deserialize(tree(
        R"({"title":"","bpm":128,"year":-1,"comment":" Ab ","metadataSource":"embedded:mp4"})"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->title, std::optional<std::string>(""));
    EXPECT_EQ(m->comment, std::optional<std::string>(" Ab "));
    EXPECT_EQ(m->bpm, std::optional<double>(128.0));
    EXPECT_EQ(written(*m),
              R"({"title":"","artist":null,"album":null,"version":null,"genre":null,"year":-1,)"
              R"("bpm":128.0,"musicalKey":null,"comment":" Ab ","metadataSource":"embedded:mp4"})");

    const auto fractional =
        MediaMetadata::deserialize(tree(R"({"bpm":95.5,"metadataSource":"x"})"));
    ASSERT_TRUE(fractional.has_value());
    EXPECT_NE(written(*fractional).find(R"("bpm":95.5,)"), std::string::npos);

    // Reading kSampleFileJson and writing it again gives the same bytes, so the escapes in the
    // path round-trip exactly.
    const auto file = LocalAudioFile::deserialize(tree(kSampleFileJson));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, sample_file());
    EXPECT_EQ(written(*file), kSampleFileJson);
}

TEST(TreeReading, CatalogRecords) {
    // A nested record may itself be given in array form, and an error inside it is reported with
    // the inner message only, with no field path. With both file and catalogState null, the
    // catalogState error wins because "catalogState" sorts before "file" in byte order. Array form
    // needs exactly four elements.
    const Case catalog[] = {
        {R"({"folderId":"f","sourceRelativePath":"a","file":["p","f",0,1,{"metadataSource":"x"}],"catalogState":"ready"})",
         "<read>"},
        {R"({"folderId":"f","sourceRelativePath":"a","file":"x","catalogState":"ready"})",
         "invalid type: string \"x\", expected struct LocalAudioFile"},
        {R"({"folderId":"f","sourceRelativePath":"a","file":{"path":"p","fileName":"f","bytes":0,"modifiedAtMs":1,"metadata":{}},"catalogState":"ready"})",
         "missing field `metadataSource`"},
        {R"({"folderId":"f","sourceRelativePath":"a","catalogState":"ready"})",
         "missing field `file`"},
        {R"({"folderId":"f","sourceRelativePath":"a","file":null,"catalogState":null})",
         "invalid type: null, expected a string"},
        {R"(["f","a",["p","f",0,1,{"metadataSource":"x"}],"ready","extra"])",
         "invalid length 5, expected fewer elements in array"},
        {R"(["f","a"])", "invalid length 2, expected struct LocalCatalogEntry with 4 elements"},
    };
    for (const auto& c : catalog) {
        EXPECT_EQ(tree_failure<LocalCatalogEntry>(c.input), c.message) << c.input;
    }

    // Key matching is case-sensitive, so FolderId leaves folderId missing. revision is u64 and
    // rejects -4, and array form needs six elements.
    const Case stats[] = {
        {R"({"folderId":"f","discovered":1,"indexed":2,"ready":3,"revision":4,"state":"ready"})",
         "<read>"},
        {R"({"FolderId":"f","discovered":1,"indexed":2,"ready":3,"revision":4,"state":"ready"})",
         "missing field `folderId`"},
        {R"({"folderId":"f","discovered":1,"indexed":2,"ready":3,"revision":-4,"state":"ready"})",
         "invalid value: integer `-4`, expected u64"},
        {R"(["f",1,2,3,4])", "invalid length 5, expected struct LocalFolderStats with 6 elements"},
        {R"(["f",1,2,3,4,"s"])", "<read>"},
        {R"(5)", "invalid type: integer `5`, expected struct LocalFolderStats"},
    };
    for (const auto& c : stats) {
        EXPECT_EQ(tree_failure<LocalFolderStats>(c.input), c.message) << c.input;
    }

    // scannerVersion may be omitted but not null, and as a u16 it accepts 65535 but not 65536.
    // available must be a JSON boolean, so 1 fails. In array form the ninth element,
    // scannerVersion, may be left off: eight elements read, seven fail with the nine-element
    // message, and ten fail as too many.
    const Case manifest[] = {
        {R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,"available":true,"offered":false})",
         "<read>"},
        {R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,"available":true,"offered":false,"scannerVersion":null})",
         "invalid type: null, expected u16"},
        {R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,"available":true,"offered":false,"scannerVersion":65536})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,"available":true,"offered":false,"scannerVersion":65535})",
         "<read>"},
        {R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":-1,"modifiedAtMs":2,"available":true,"offered":false})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1.5,"modifiedAtMs":2,"available":true,"offered":false})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,"available":1,"offered":false})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,"genre":3,"available":true,"offered":false})",
         "invalid type: integer `3`, expected a string"},
        {R"({"sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,"available":true,"offered":false})",
         "missing field `trackId`"},
        {R"(["t","f","a",1,2,null,true,false])", "<read>"},
        {R"(["t","f","a",1,2,null,true])",
         "invalid length 7, expected struct LibraryManifestEntry with 9 elements"},
        {R"(["t","f","a",1,2])",
         "invalid length 5, expected struct LibraryManifestEntry with 9 elements"},
        {R"(["t","f","a",1,2,null,true,false,6,0])",
         "invalid length 10, expected fewer elements in array"},
    };
    for (const auto& c : manifest) {
        EXPECT_EQ(tree_failure<LibraryManifestEntry>(c.input), c.message) << c.input;
    }
}

TEST(TreeReading, CatalogValuesAndDefaults) {
    // The unknown key "zzz" sorts after every field and holds a nested value; it is skipped while
    // reading and not kept, so it never appears when the record is written.
    const auto entry = LocalCatalogEntry::deserialize(tree(
        R"({"zzz":[1,{"deep":null}],"folderId":"f","sourceRelativePath":"a/b.mp3","file":["p","f",0,1,{"metadataSource":"x"}],"catalogState":"cataloged"})"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(written(*entry).find("zzz"), std::string::npos);

    // The omitted genre and scannerVersion are filled in as unset and 0, and both are still
    // written out.
    const auto sparse = LibraryManifestEntry::deserialize(tree(
        R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,"available":true,"offered":false})"));
    ASSERT_TRUE(sparse.has_value());
    EXPECT_EQ(
        written(*sparse),
        R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,)"
        R"("genre":null,"available":true,"offered":false,"scannerVersion":0})");

    // In an eight-element array, genre comes from the sixth position and the missing ninth element
    // leaves scanner_version at 0.
    const auto short_array =
        LibraryManifestEntry::deserialize(tree(R"(["t","f","a",1,2,"g",true,false])"));
    ASSERT_TRUE(short_array.has_value());
    EXPECT_EQ(short_array->scanner_version, 0);
    EXPECT_EQ(short_array->genre, std::optional<std::string>("g"));

    // Through IPC a repeated key reaches the reader once, with its last value.
    const auto repeated = LibraryManifestEntry::deserialize(tree(
        R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,"genre":null,"genre":"late","available":true,"offered":false})"));
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(repeated->genre, std::optional<std::string>("late"));

    // Lists of records.
    using Entries = std::vector<LocalCatalogEntry>;
    // An empty array gives an empty vector, a map or null fails as a non-sequence, and one bad
    // element fails the whole list with that element's message.
    const auto none = json::from_value_tree<Entries>(tree("[]"));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(tree_failure<Entries>(R"({"folderId":"f"})"),
              "invalid type: map, expected a sequence");
    EXPECT_EQ(tree_failure<Entries>("null"), "invalid type: null, expected a sequence");
    EXPECT_EQ(
        tree_failure<Entries>(
            R"([{"folderId":"f","sourceRelativePath":"a","file":["p","f",0,1,{"metadataSource":"x"}],"catalogState":"r"},7])"),
        "invalid type: integer `7`, expected struct LocalCatalogEntry");
    // Elements may differ in length: the first omits scannerVersion and reads as 0, while the
    // second gives 6.
    const auto manifest = json::from_value_tree<std::vector<LibraryManifestEntry>>(
        tree(R"([["t","f","a",1,2,null,true,false],["u","f","b",3,4,"g",false,true,6]])"));
    ASSERT_TRUE(manifest.has_value());
    ASSERT_EQ(manifest->size(), 2u);
    EXPECT_EQ((*manifest)[1].scanner_version, 6);
}

TEST(TreeReading, AppUpdateRequest) {
    // Extra keys such as notes are ignored. With version 2 and downloadUrl 3 both wrong, the
    // downloadUrl error is reported because "downloadUrl" sorts before "version". The snake_case
    // key download_url does not match downloadUrl. Array form needs exactly four elements, and a
    // bare string or float is a type error naming the struct.
    const Case cases[] = {
        {R"({"platform":"windows-x86_64","version":"1.2.0","downloadUrl":"https://u","sha256":"ab","notes":"x"})",
         "<read>"},
        {R"({"platform":"p","version":"v","downloadUrl":"u"})", "missing field `sha256`"},
        {R"({"version":"v","downloadUrl":"u"})", "missing field `platform`"},
        {R"({"platform":"p","version":1,"downloadUrl":"u","sha256":"s"})",
         "invalid type: integer `1`, expected a string"},
        {R"({"platform":"p","version":2,"downloadUrl":3,"sha256":"s"})",
         "invalid type: integer `3`, expected a string"},
        {R"({"platform":"p","version":"v","downloadUrl":null,"sha256":"s"})",
         "invalid type: null, expected a string"},
        {R"({"platform":"p","version":"v","download_url":"u","sha256":"s"})",
         "missing field `downloadUrl`"},
        {R"(["p","v","u","s"])", "<read>"},
        {R"(["p","v","u"])", "invalid length 3, expected struct AppUpdateRequest with 4 elements"},
        {R"(["p","v","u","s","x"])", "invalid length 5, expected fewer elements in array"},
        {R"("release")", "invalid type: string \"release\", expected struct AppUpdateRequest"},
        {R"(1.5)", "invalid type: floating point `1.5`, expected struct AppUpdateRequest"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tree_failure<AppUpdateRequest>(c.input), c.message) << c.input;
    }
    // The later "version" wins, and an empty downloadUrl reads as given.
    const auto repeated = AppUpdateRequest::deserialize(
        tree(R"({"platform":"p","version":"old","downloadUrl":"","sha256":"s","version":"new"})"));
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(*repeated, (AppUpdateRequest{"p", "new", "", "s"}));
}

// The value rules the command table reads plain arguments with.
TEST(TreeReading, PlainArgumentValues) {
    // u32 accepts 0 through 4294967295. An integer outside that range is an invalid value, while a
    // float or a string is an invalid type even when its digits would fit.
    const Case count[] = {
        {"0", "<read>"},
        {"4294967295", "<read>"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"2.5", "invalid type: floating point `2.5`, expected u32"},
        {R"("3")", "invalid type: string \"3\", expected u32"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"null", "invalid type: null, expected u32"},
    };
    for (const auto& c : count) {
        EXPECT_EQ(tree_failure<std::uint32_t>(c.input), c.message) << c.input;
    }
    // The tree keeps an integer token as an integer only while it fits 64 bits:
    // -9223372036854775808, the i64 minimum, stays an integer and fails as an invalid value, while
    // the next one below becomes a float and fails as an invalid type. 1e3 and 10.0 count as
    // floats because of how they are spelled.
    const Case expires[] = {
        {"18446744073709551615", "<read>"},
        {"1e3", "invalid type: floating point `1000.0`, expected u64"},
        {"10.0", "invalid type: floating point `10.0`, expected u64"},
        {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64"},
        {"-9223372036854775809",
         "invalid type: floating point `-9.223372036854776e18`, expected u64"},
    };
    for (const auto& c : expires) {
        EXPECT_EQ(tree_failure<std::uint64_t>(c.input), c.message) << c.input;
    }
    // bool rejects 1, a string rejects an array, escapes in a string argument decode, vector
    // elements are each checked, and optional<string> accepts null but still rejects other
    // non-strings.
    EXPECT_EQ(tree_failure<bool>("1"), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(tree_failure<std::string>("[]"), "invalid type: sequence, expected a string");
    EXPECT_EQ(tree_failure<std::string>(R"("a\"b\\c\nd")"), "<read>");
    EXPECT_EQ(tree_failure<std::vector<std::string>>(R"(["a",2])"),
              "invalid type: integer `2`, expected a string");
    EXPECT_EQ(tree_failure<std::optional<std::string>>("null"), "<read>");
    EXPECT_EQ(tree_failure<std::optional<std::string>>("false"),
              "invalid type: boolean `false`, expected a string");
    // A found string is quoted with its quotation marks and backslashes escaped.
    EXPECT_EQ(tree_failure<std::uint32_t>(R"("a\"b\\c")"),
              R"(invalid type: string "a\"b\\c", expected u32)");
}

// -------------------------------------------------- reading from JSON text

TEST(TextReading, MusicBrainzResponse) {
    // A type or value error points at the first byte of the offending value (column 46 for a score
    // after 45 bytes), a missing field at its object's closing brace, and a duplicate at the first
    // byte of the repeated key. Trailing characters are reported at the first non-space byte after
    // the value, and end of input one byte past the last byte. Unlike tree reading, a repeated key
    // is an error. In array form an extra element is reported as trailing characters.
    const Case cases[] = {
        {R"({"recordings":[]})", "<read>"},
        {R"({"count":0})", "missing field `recordings` at line 1 column 11"},
        {R"({"recordings":null})", "invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"recordings":[],"recordings":[]})",
         "duplicate field `recordings` at line 1 column 18"},
        {R"({"recordings":[{"id":"1","title":"t","score":100}]})",
         "missing field `artist-credit` at line 1 column 49"},
        {R"({"recordings":[{"id":"1","title":"t","score":100.5,"artist-credit":[]}]})",
         "invalid type: floating point `100.5`, expected u32 at line 1 column 46"},
        {R"({"recordings":[{"id":"1","title":"t","score":"100","artist-credit":[]}]})",
         "invalid type: string \"100\", expected u32 at line 1 column 46"},
        {R"({"recordings":[{"id":"1","title":"t","score":1,"artist-credit":[]},)"
         R"({"id":"2","title":"t","score":4294967296,"artist-credit":[]}]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 98"},
        {R"({"recordings":[{"id":"1","title":"t","score":1,"artist_credit":[],"artistCredit":[]}]})",
         "missing field `artist-credit` at line 1 column 84"},
        {R"({"recordings":[{"id":"1","title":"t","score":1,"artist-credit":[{"joinphrase":""}]}]})",
         "missing field `name` at line 1 column 81"},
        {R"({"recordings":[{"id":"1","title":"t","score":1,"artist-credit":null}]})",
         "invalid type: null, expected a sequence at line 1 column 64"},
        {R"({"recordings":[{"id":"1","title":"t","score":1,"artist-credit":[],"tags":[{"count":1}]}]})",
         "missing field `name` at line 1 column 85"},
        {R"({"recordings":[{"id":"1","title":"t","score":1,"artist-credit":[],"tags":7}]})",
         "invalid type: integer `7`, expected a sequence at line 1 column 74"},
        {R"({"recordings":[]} {})", "trailing characters at line 1 column 19"},
        {R"({"recordings":[]}x)", "trailing characters at line 1 column 18"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {" \n\t ", "EOF while parsing a value at line 2 column 3"},
        {R"({"recordings":[],})", "trailing comma at line 1 column 18"},
        {R"({"recordings":[])", "EOF while parsing an object at line 1 column 17"},
        {R"([[]])", "<read>"},
        {R"([[],1])", "trailing characters at line 1 column 5"},
        {R"({"recordings":[{"id":"1","title":"t","score":1,"artist-credit":[],"x":[1,}]})",
         "expected value at line 1 column 74"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_failure<MusicBrainzResponse>(c.input), c.message) << c.input;
    }

    // Keys the record does not use, such as created, length, releases and the nested artist
    // object, are skipped however deep they go. first-release-date and tags read null as unset,
    // while artist-credit must be an array even when it is empty.
    const auto full = MusicBrainzResponse::from_json_text(R"(
        {"created":"2024","count":2,"offset":0,
         "recordings":[
           {"id":"abc","score":100,"title":"Strings of Life","length":null,
            "artist-credit":[{"name":"Rhythim Is Rhythim","joinphrase":" & ","artist":{"id":"x"}},{"name":"B"}],
            "first-release-date":"1987-05","tags":[{"count":3,"name":"detroit techno"}],
            "releases":[{"id":"r","title":"t","media":[{"format":"12\" Vinyl"}]}]},
           {"id":"def","title":"Other","score":0,"artist-credit":[],"first-release-date":null,"tags":null}
         ]}
    )");
    ASSERT_TRUE(full.has_value()) << full.error().display();
    ASSERT_EQ(full->recordings.size(), 2u);
    const auto& first = full->recordings[0];
    EXPECT_EQ(first.id, "abc");
    EXPECT_EQ(first.score, 100u);
    ASSERT_EQ(first.artist_credit.size(), 2u);
    EXPECT_EQ(first.artist_credit[0].name, "Rhythim Is Rhythim");
    EXPECT_EQ(first.first_release_date, std::optional<std::string>("1987-05"));
    ASSERT_TRUE(first.tags.has_value());
    EXPECT_EQ((*first.tags)[0].name, "detroit techno");
    EXPECT_FALSE(full->recordings[1].first_release_date.has_value());
    EXPECT_FALSE(full->recordings[1].tags.has_value());
    EXPECT_TRUE(full->recordings[1].artist_credit.empty());
}

TEST(TextReading, SupabaseRefreshResponse) {
    const Case cases[] = {
        {R"({"access_token":"a","token_type":"bearer","expires_in":3600,"expires_at":1,"refresh_token":"r","user":{"id":"u"}})",
         "<read>"},
        {"{\"access_token\":\"a\",\"refresh_token\":\"r\",\"expires_in\":3600}\n", "<read>"},
        {R"(["a","r",3600])", "<read>"},
        {R"(["a","r",3600,1])", "trailing characters at line 1 column 15"},
        {R"(["a","r"])",
         "invalid length 2, expected struct SupabaseRefreshResponse with 3 elements at line 1 "
         "column 9"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":3600.5})",
         "invalid type: floating point `3600.5`, expected u64 at line 1 column 54"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})",
         "invalid type: string \"3600\", expected u64 at line 1 column 54"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 54"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 54"},
        {R"({"access_token":"a","expires_in":1})",
         "missing field `refresh_token` at line 1 column 35"},
        {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_in":1})",
         "duplicate field `access_token` at line 1 column 21"},
        {"{\n  \"access_token\": \"a\",\n  \"refresh_token\": 5\n}",
         "invalid type: integer `5`, expected a string at line 3 column 20"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":1}{"access_token":"a"})",
         "trailing characters at line 1 column 56"},
        {"null", "invalid type: null, expected struct SupabaseRefreshResponse at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 4"},
        {"nulx", "invalid literal at line 1 column 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_failure<SupabaseRefreshResponse>(c.input), c.message) << c.input;
    }
    const auto ok = SupabaseRefreshResponse::from_json_text(
        R"({"access_token":"a\u00e9\ud83c\udfb5","refresh_token":"r","expires_in":3600})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->access_token, "aé🎵");
    EXPECT_EQ(ok->expires_in, 3600u);
}

TEST(TextReading, ManifestFile) {
    // One manifest entry with MS marking where with_ms puts the modifiedAtMs value. Once the entry
    // is wrapped in brackets, that value starts at byte 82, the column in the expected messages
    // below.
    constexpr std::string_view kEntry =
        R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":MS,"available":true,"offered":false})";
    const auto with_ms = [&](std::string_view ms) {
        std::string s(kEntry);
        s.replace(s.find("MS"), 2, ms);
        return "[" + s + "]";
    };
    using Manifest = std::vector<LibraryManifestEntry>;
    // The manifest text reader takes modifiedAtMs as an exact u128, so 2^128 - 1 reads and is
    // written back unchanged. The tree reader, by contrast, turns anything past 64 bits into a
    // float.
    const std::string max = "340282366920938463463374607431768211455";
    const auto read_max = manifest_entries_from_json(with_ms(max));
    ASSERT_TRUE(read_max.has_value()) << read_max.error().display();
    EXPECT_EQ((*read_max)[0].modified_at_ms, ~json::u128{0});
    std::string back;
    manifest_entries_to_json(*read_max, back);
    EXPECT_NE(back.find("\"modifiedAtMs\":" + max + ","), std::string::npos);

    // A value one past u128, a longer one, or a negative one is out of range at the number's first
    // byte. A leading zero fails at the second digit, column 83, and non-numbers fail as invalid
    // number. 1.5 and 1e3 stop after the integer digits, so the error is the missing separator at
    // column 83.
    const Case ms[] = {
        {"340282366920938463463374607431768211456", "number out of range at line 1 column 82"},
        {"99999999999999999999999999999999999999999999", "number out of range at line 1 column 82"},
        {"-1", "number out of range at line 1 column 82"},
        {"0", "<read>"},
        {"01", "invalid number at line 1 column 83"},
        {"\"5\"", "invalid number at line 1 column 82"},
        {"null", "invalid number at line 1 column 82"},
        {"true", "invalid number at line 1 column 82"},
        {"1.5", "expected `,` or `}` at line 1 column 83"},
        {"1e3", "expected `,` or `}` at line 1 column 83"},
    };
    for (const auto& c : ms) {
        EXPECT_EQ(text_failure<Manifest>(with_ms(c.input)), c.message) << c.input;
    }

    const Case files[] = {
        {"[]", "<read>"},
        {" \r\n\t[ ]\n\n", "<read>"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {R"([["t","f","a",1,2,null,true,false]])", "<read>"},
        {R"([["t","f","a",1,2,null,true]])",
         "invalid length 7, expected struct LibraryManifestEntry with 9 elements at line 1 column "
         "28"},
        {R"([["t","f","a",1,2,null,true,false,6,7]])", "trailing characters at line 1 column 37"},
        {R"([{"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,"genre":null,"available":true,"offered":false,"genre":"g"}])",
         "duplicate field `genre` at line 1 column 130"},
        {R"([{"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,"available":true,"offered":false,"scannerVersion":65536}])",
         "invalid value: integer `65536`, expected u16 at line 1 column 134"},
        {"[\n"
         R"({"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":2,"available":true,"offered":false},)"
         "\n"
         R"({"folderId":"f"})"
         "\n]",
         "missing field `trackId` at line 3 column 16"},
    };
    for (const auto& c : files) {
        EXPECT_EQ(text_failure<Manifest>(c.input), c.message) << c.input;
    }
}

}  // namespace
}  // namespace selvras
