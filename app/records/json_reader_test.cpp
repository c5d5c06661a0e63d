// The readers' own syntax checks and their defences against hostile input,
// with the library's parser as the oracle for what is JSON.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "app/records/json_codec.hpp"
#include "app/records/service_answers.hpp"

namespace selvras::json {
namespace {

// Reads `text` as one JSON value of any kind, the way unknown keys are skipped.
std::expected<void, ReadError> skip_whole(std::string_view text) {
    // Skipping consumes one value at nesting depth 0, and finish then demands that only whitespace
    // follows, so "[1] x" fails here with "trailing characters" even though the value itself was
    // read.
    TextReader reader(text);
    if (auto ok = reader.skip(); !ok) {
        return ok;
    }
    return reader.finish();
}

// Folds both outcomes into one string so each table row can name its expectation: "<read>" for
// accepted text, otherwise the message followed by its 1-based line and column.
std::string skip_failure(std::string_view text) {
    const auto r = skip_whole(text);
    return r ? "<read>" : r.error().display();
}

struct Case {
    std::string input;
    std::string message;
};

TEST(JsonSyntax, MalformedTextIsRefusedWithItsPosition) {
    // Columns count bytes from 1 and point where the reader stopped: "[1 2]" fails at column 4 on
    // the 2, where a comma or bracket was due. Surrogate escapes are blamed on their backslash at
    // column 2, and out-of-range numbers on their first character. A byte order mark and a comment
    // are not whitespace, so both fail as "expected value" at column 1.
    const Case cases[] = {
        {R"({"a":[1,2,{"b":null}],"c":"\u00e9\/"})", "<read>"},
        {"[1,2", "EOF while parsing a list at line 1 column 5"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({a:1})", "key must be a string at line 1 column 2"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"\"abc", "EOF while parsing a string at line 1 column 5"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("a\x")", "invalid escape at line 1 column 4"},
        {R"("\u12")", "invalid escape at line 1 column 6"},
        {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 2"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 2"},
        {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 2"},
        {R"("\ud83c\udfb5")", "<read>"},
        {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"\xC3\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"ok\"\xff", "trailing characters at line 1 column 5"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "invalid number at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "invalid number at line 1 column 3"},
        {"1e+", "invalid number at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 1"},
        {"-1e400", "number out of range at line 1 column 1"},
        {"1e-400", "<read>"},
        {"123456789012345678901234567890e-10", "<read>"},
        {"tru", "EOF while parsing a value at line 1 column 4"},
        {"trUe", "invalid literal at line 1 column 3"},
        {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
        {"// comment\n1", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        // The input is streamed after the assertion so a failing row names itself.
        EXPECT_EQ(skip_failure(c.input), c.message) << c.input;
    }
}

TEST(JsonSyntax, NumbersAreClassifiedByTheReadingRules) {
    // Only the field that matches is_integer is compared; the other stays zero.
    struct NumberCase {
        const char* text;
        bool is_integer;
        __int128 integer;
        double floating;
    };
    // The rows sit at the edges of the integer class: 2^64-1 and -2^63 are integers, while one
    // step beyond either becomes a float. "-0" is the integer 0, but "-0.0" and "-1e-400" are
    // negative zero. 2.4703282292062328e-324, just over half the smallest subnormal, rounds up to
    // 5e-324.
    const NumberCase cases[] = {
        {"0", true, 0, 0},
        {"-0", true, 0, 0},
        {"18446744073709551615", true, static_cast<__int128>(UINT64_MAX), 0},
        {"-9223372036854775808", true, static_cast<__int128>(INT64_MIN), 0},
        {"18446744073709551616", false, 0, 18446744073709551616.0},
        {"-9223372036854775809", false, 0, -9223372036854775809.0},
        {"100000000000000000000000", false, 0, 1e23},
        {"1.0", false, 0, 1.0},
        {"1E2", false, 0, 100.0},
        {"-0.0", false, 0, -0.0},
        {"1e-400", false, 0, 0.0},
        {"-1e-400", false, 0, -0.0},
        {"0.000000000000000000000000000000000000000001e-300", false, 0, 0.0},
        {"2.4703282292062328e-324", false, 0, 5e-324},
    };
    for (const auto& c : cases) {
        TextReader reader(c.text);
        const auto n = reader.read_number("f64");
        ASSERT_TRUE(n.has_value()) << c.text;
        EXPECT_EQ(n->is_integer, c.is_integer) << c.text;
        if (c.is_integer) {
            EXPECT_TRUE(n->integer == c.integer) << c.text;
        } else {
            // Bits are compared rather than values, because -0.0 == 0.0 would hide a lost sign.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(n->floating),
                      std::bit_cast<std::uint64_t>(c.floating))
                << c.text;
        }
        // The value tree classifies the same way.
        const auto tree = parse_value_tree(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(tree->is_number_integer(), c.is_integer) << c.text;
    }
    // An integer read as a float is the nearest float, -0 included as 0.
    const auto bpm = from_json_text<double>("-0");
    // "-0" is read as the integer 0, so converting it gives +0 with no sign bit. 9007199254740993
    // is 2^53+1, which no double holds; it lies halfway between two doubles and ties to the even
    // neighbour 2^53.
    ASSERT_TRUE(bpm.has_value());
    EXPECT_FALSE(std::signbit(*bpm));
    EXPECT_EQ(from_json_text<double>("9007199254740993"), 9007199254740992.0);
}

TEST(JsonSyntax, NestingIsBounded) {
    // Builds depth opening brackets followed by as many closing ones, for example "[[]]" for 2.
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Exactly kMaxDepth levels are read; one more level is refused at column kMaxDepth + 1, the
    // bracket that would open it.
    EXPECT_EQ(skip_failure(nested(kMaxDepth)), "<read>");
    EXPECT_EQ(skip_failure(nested(kMaxDepth + 1)),
              "recursion limit exceeded at line 1 column " + std::to_string(kMaxDepth + 1));
    // Deep input that never closes stops at the limit, not at the end.
    const std::string hostile = std::string(1'000'000, '[');
    EXPECT_EQ(skip_failure(hostile),
              "recursion limit exceeded at line 1 column " + std::to_string(kMaxDepth + 1));
    // A typed answer that meets an unknown key goes through the same skip and the same limit; its
    // message field holds the text without the position.
    const auto answer = SupabaseRefreshResponse::from_json_text(
        R"({"access_token":"a","refresh_token":"r","expires_in":1,"x":)" + hostile);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "recursion limit exceeded");

    // The record and list frames around a skipped value count towards the
    // same limit: the answer object, the list and the recording are three.
    const auto recording_with = [&](std::size_t depth) {
        // With three frames already open, a value nested kMaxDepth - 3 deep brings the total to
        // exactly kMaxDepth, and kMaxDepth - 2 is one level too many.
        return R"({"recordings":[{"id":"1","title":"t","score":1,"artist-credit":[],"x":)" +
               nested(depth) + "}]}";
    };
    EXPECT_TRUE(MusicBrainzResponse::from_json_text(recording_with(kMaxDepth - 3)).has_value());
    const auto too_deep = MusicBrainzResponse::from_json_text(recording_with(kMaxDepth - 2));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");

    // The value tree of a command's arguments says where it went too deep.
    ASSERT_TRUE(parse_value_tree(nested(kMaxDepth)).has_value());
    // The closing bracket at the very end makes no difference, because the limit is hit long
    // before it.
    const auto deep_tree = parse_value_tree(hostile + "]");
    ASSERT_FALSE(deep_tree.has_value());
    EXPECT_EQ(deep_tree.error().display(),
              "recursion limit exceeded at line 1 column " + std::to_string(kMaxDepth + 1));
    // The prefix {"count":1,"x": is 15 bytes and the object is level 1, so the kMaxDepth-th
    // bracket, at column 15 + kMaxDepth, would open level kMaxDepth + 1.
    const auto deep_objects = parse_value_tree(R"({"count":1,"x":)" + std::string(100'000, '['));
    ASSERT_FALSE(deep_objects.has_value());
    EXPECT_EQ(deep_objects.error().display(),
              "recursion limit exceeded at line 1 column " + std::to_string(15 + kMaxDepth));
    const auto deep_in_text = parse_value_tree("{\"a\":\"[[[\\\"\",\n\"b\":" + nested(kMaxDepth + 1) + "}");
    ASSERT_FALSE(deep_in_text.has_value());
    EXPECT_EQ(deep_in_text.error().display(),
              "recursion limit exceeded at line 2 column " + std::to_string(4 + kMaxDepth));
}

TEST(ValueTree, RefusesWhatIsNotJson) {
    // Inputs with a NUL are built with an explicit length, so the NUL and what follows belong to
    // the text rather than ending it; an empty text is refused as well.
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"count":3,"extra":[1,{"x":null}]})", true},
        {"", false},
        {"{\"a\":1} x", false},
        {"{\"a\":\"\xff\"}", false},
        {R"({"a":"\ud800"})", false},
        {"[1e400]", false},
        {"[1e-400]", true},
        {"{\"a\":1,}", false},
        {std::string_view("123\0", 4), false},
        {std::string_view("{\"count\":1}\0{\"count\":2}", 23), false},
        {std::string_view("{\"a\":\"\0\"}", 9), false},
        {"\xEF\xBB\xBF{}", false},
    };
    for (const auto& [text, ok] : cases) {
        const auto tree = parse_value_tree(text);
        EXPECT_EQ(tree.has_value(), ok) << text;
        if (!tree) {
            EXPECT_FALSE(tree.error().message.empty());
        }
    }
    // Bytes after a NUL are no part of the value either.
    const auto nul = parse_value_tree(std::string_view("[1, 2]\n \0 x", 11));
    // After the newline a space takes column 1, so the NUL at column 2 is where the trailing
    // characters begin.
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().display(), "trailing characters at line 2 column 2");
    // "2e999" is only a string; the number 3e999 starts at byte 17, which is where the error
    // points.
    const auto out_of_range = parse_value_tree(R"({"a":[1,"2e999",3e999]})");
    ASSERT_FALSE(out_of_range.has_value());
    EXPECT_EQ(out_of_range.error().display(), "number out of range at line 1 column 17");

    const auto bad = parse_value_tree("{\n\"a\": tru }");
    ASSERT_FALSE(bad.has_value());
    ASSERT_TRUE(bad.error().position.has_value());
    EXPECT_EQ(bad.error().position->line, 2u);
    EXPECT_EQ(
        bad.error().display(),
        "syntax error while parsing value - invalid literal; last read: '\"a\": tru ' at line 2 "
        "column 9");

    // The last occurrence of a repeated key is kept, and keys come in byte order.
    const auto repeated = parse_value_tree(R"({"b":1,"a":{"deep":[1]},"b":2,"a":"x"})");
    // The dump shows both rules: "a" holds its later string rather than the object, and "a" comes
    // before "b" even though "b" was written first.
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(repeated->dump(), R"({"a":"x","b":2})");
}

// A small generator of JSON texts, to be mutated into near-JSON.
void random_value(std::mt19937_64& rng, std::string& out, int depth) {
    // Above depth 4 only scalars are chosen, so containers nest at most five deep. Otherwise 5
    // picks in 8 give a scalar, 2 an array and 1 an object, each with up to three members.
    static const char* const kScalars[] = {
        "null",
        "true",
        "false",
        "0",
        "-0",
        "12",
        "-7",
        "1.5",
        "-2.5e-3",
        "1E+2",
        "18446744073709551616",
        "\"\"",
        "\"text\"",
        "\"esc \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\ud83c\\udfb5\"",
        "\"ñ 日本\""};
    const auto pick = rng() % 8;
    if (depth > 4 || pick < 5) {
        out += kScalars[rng() % std::size(kScalars)];
    } else if (pick < 7) {
        out += '[';
        const auto n = rng() % 4;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (i)
                out += ',';
            random_value(rng, out, depth + 1);
        }
        out += ']';
    } else {
        out += "{";
        const auto n = rng() % 4;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (i)
                out += ", ";
            // Keys come from only three names, so objects often contain repeated keys.
            out += "\"k" + std::to_string(rng() % 3) + "\" : ";
            random_value(rng, out, depth + 1);
        }
        out += "}";
    }
}

TEST(JsonSyntax, AcceptsExactlyWhatTheLibraryAccepts) {
    // A fixed seed makes every run produce the same 20,000 texts.
    std::mt19937_64 rng(11);
    // Structural characters, number and literal letters, a tab, a newline, a control byte and
    // bytes at or above 0x80 let mutations produce near misses such as broken literals, bad
    // escapes and invalid UTF-8.
    const char alphabet[] = "{}[]\",:\\ -+.eE0123456789ntrufalsebu\t\n\x01\x80\xC3\xA9\xED\xF0";
    for (int round = 0; round < 20'000; ++round) {
        std::string text;
        random_value(rng, text, 0);
        const int mutations = static_cast<int>(rng() % 3);
        // Each text gets zero to two edits: replace, delete or insert one byte, or cut the text at
        // that point.
        for (int m = 0; m < mutations && !text.empty(); ++m) {
            const std::size_t at = rng() % text.size();
            // sizeof counts the terminating NUL, so subtracting one keeps the NUL out of the
            // choice.
            const char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 4) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.erase(at, 1);
                    break;
                case 2:
                    text.insert(at, 1, c);
                    break;
                default:
                    text.resize(at);
                    break;
            }
        }
        const bool ours = skip_whole(text).has_value();
        // nlohmann::json::accept decides what is JSON; both the skipping reader and the value tree
        // must agree with it on every text.
        const bool library = nlohmann::json::accept(text);
        ASSERT_EQ(ours, library) << text;
        ASSERT_EQ(parse_value_tree(text).has_value(), library) << text;
    }
}

// The public JSONTestSuite's parsing cases: what it says must be accepted
// (y_) is, what it says must be refused (n_) is, with a position; the cases it
// leaves to the implementation (i_) are read without harm, the same way by
// both readers.
TEST(JsonConformance, PublicSuiteAcceptsAndRefuses) {
    // The suite file named by SELVRAS_JSON_TEST_SUITE must open; if it does not, the test fails
    // here instead of checking nothing.
    std::ifstream file(SELVRAS_JSON_TEST_SUITE);
    ASSERT_TRUE(file) << SELVRAS_JSON_TEST_SUITE;
    const nlohmann::json suite = nlohmann::json::parse(file);
    std::size_t checked = 0;
    for (const auto& c : suite.at("cases")) {
        const std::string name = c.at("name");
        std::string input;
        // Very long cases are stored compactly as a string repeated "times" times followed by
        // "rest", and are rebuilt here.
        if (c.contains("input")) {
            input = c.at("input");
        } else {
            for (std::size_t i = 0; i < c.at("times").get<std::size_t>(); ++i) input += c.at("repeat").get<std::string>();
            input += c.at("rest").get<std::string>();
        }
        const auto tree = parse_value_tree(input);
        const auto text = skip_whole(input);
        // The first letter of the case name decides the expectation.
        switch (name[0]) {
            case 'y':
                // The streamed error() call runs only when the expectation fails, that is, only
                // when an error is present.
                EXPECT_TRUE(tree.has_value()) << name << ": " << tree.error().display();
                EXPECT_TRUE(text.has_value()) << name << ": " << text.error().display();
                break;
            case 'n':
                EXPECT_FALSE(tree.has_value()) << name;
                EXPECT_FALSE(text.has_value()) << name;
                if (!tree) {
                    // Every refusal from the value tree must carry a line and a column.
                    EXPECT_TRUE(tree.error().position.has_value()) << name << ": " << tree.error().display();
                }
                break;
            default:
                EXPECT_EQ(tree.has_value(), text.has_value()) << name;
                break;
        }
        ++checked;
    }
    // The count catches a truncated or different suite file that would otherwise pass silently.
    EXPECT_EQ(checked, 318u);
}

}  // namespace
}  // namespace selvras::json
