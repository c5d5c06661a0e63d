// Reading and writing records by their field tables.
//
// A record type lists its JSON fields once, in field order:
//
//     struct ArtistCredit {
//         std::string name;
//         static constexpr std::string_view json_name = "ArtistCredit";
//         static constexpr auto json_fields() {
//             return std::tuple{json::field("name", &ArtistCredit::name)};
//         }
//     };
//
// and the codec derives from the table the writer (compact, keys in field
// order, every key written, an empty optional as null) and the reader, which
// takes the record from an object (any key order; unknown keys skipped;
// repeated keys refused; the first missing required field in field order
// reported) or from an array (the field values in field order). A member's C++
// type picks its value rule: std::string is text, bool a boolean, uint16_t,
// uint32_t, uint64_t, int32_t and u128 integers of that width, double a 64-bit
// float, std::optional<T> an optional value (null or absent is empty),
// std::vector<T> a list, and a type with a field table a nested record.
// `field_with_default` marks a field that takes its member's initial value
// when an object lacks it or an array ends before it.
//
// The reader works over either source: TreeReader (an IPC argument tree) or
// TextReader (JSON text, failures with line and column).
#pragma once

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/records/json_text_reader.hpp"
#include "app/records/json_tree_reader.hpp"
#include "app/records/json_writer.hpp"
#include "app/records/read_error.hpp"

namespace selvras::json {

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
    bool has_default = false;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
    return {key, member, false};
}

template <class Record, class Member>
constexpr Field<Record, Member> field_with_default(std::string_view key, Member Record::*member) {
    return {key, member, true};
}

template <class T>
concept JsonRecord = requires {
    { T::json_name } -> std::convertible_to<std::string_view>;
    T::json_fields();
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
constexpr std::string_view integer_text() {
    if constexpr (std::same_as<T, std::uint16_t>) {
        return "u16";
    } else if constexpr (std::same_as<T, std::uint32_t>) {
        return "u32";
    } else if constexpr (std::same_as<T, std::uint64_t>) {
        return "u64";
    } else if constexpr (std::same_as<T, std::int32_t>) {
        return "i32";
    } else {
        static_assert(kAlwaysFalse<T>, "no reading rule for this integer type");
    }
}

// Calls `fn` with the field at run-time index `index`.
template <class Tuple, class Fn, std::size_t... I>
auto visit_field(const Tuple& fields, std::size_t index, Fn&& fn, std::index_sequence<I...>) {
    std::expected<void, ReadError> result;
    (void)((index == I ? (result = fn(std::get<I>(fields)), true) : false) || ...);
    return result;
}

template <JsonRecord R>
std::string type_text() {
    return fmt::format("struct {}", R::json_name);
}

template <JsonRecord R>
std::string length_text() {
    constexpr std::size_t n = std::tuple_size_v<decltype(R::json_fields())>;
    return fmt::format("struct {} with {} element{}", R::json_name, n, n == 1 ? "" : "s");
}

}  // namespace detail

// ---- reading ----

template <class T, class Source>
std::expected<void, ReadError> read_value(Source& source, T& out);

template <JsonRecord R, class Source>
std::expected<void, ReadError> read_record(Source& source, R& out) {
    static constexpr auto fields = R::json_fields();
    constexpr std::size_t n = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
    constexpr auto seq = std::make_index_sequence<n>{};
    // Whether each field is required in an object, and whether it has a default.
    constexpr auto required = std::apply(
        [](const auto&... f) {
            return std::array<bool, n>{
                (!f.has_default &&
                 !detail::IsOptional<
                     std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>>::value)...};
        },
        fields);
    constexpr std::array<bool, n> defaulted =
        std::apply([](const auto&... f) { return std::array<bool, n>{f.has_default...}; }, fields);
    constexpr std::array<std::string_view, n> keys = std::apply(
        [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);

    auto shape = source.open(detail::type_text<R>());
    if (!shape) {
        return std::unexpected(shape.error());
    }
    const auto read_field = [&](const auto& f) { return read_value(source, out.*(f.member)); };

    if (*shape == Shape::object) {
        std::array<bool, n> seen{};
        std::string_view key;
        for (;;) {
            auto more = source.next_key(key);
            if (!more) {
                return std::unexpected(more.error());
            }
            if (!*more) {
                break;
            }
            std::size_t index = 0;
            while (index < n && keys[index] != key) {
                ++index;
            }
            if (index == n) {
                if (auto skipped = source.skip(); !skipped) {
                    return skipped;
                }
                continue;
            }
            if (seen[index]) {
                return std::unexpected(source.error_at_key(duplicate_field(key)));
            }
            seen[index] = true;
            if (auto ok = detail::visit_field(fields, index, read_field, seq); !ok) {
                return ok;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!seen[i] && required[i]) {
                return std::unexpected(source.error_at_close(missing_field(keys[i])));
            }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            auto more = source.next_element();
            if (!more) {
                return std::unexpected(more.error());
            }
            if (!*more) {
                for (std::size_t j = i; j < n; ++j) {
                    if (!defaulted[j]) {
                        return std::unexpected(
                            source.error_at_close(invalid_length(j, detail::length_text<R>())));
                    }
                }
                source.close();
                return {};
            }
            if (auto ok = detail::visit_field(fields, i, read_field, seq); !ok) {
                return ok;
            }
        }
        if (auto ok = source.finish_array(); !ok) {
            return ok;
        }
    }
    source.close();
    return {};
}

template <class T, class Source>
std::expected<void, ReadError> read_value(Source& source, T& out) {
    if constexpr (std::same_as<T, std::string>) {
        auto text = source.read_string("a string");
        if (!text) {
            return std::unexpected(text.error());
        }
        out = std::move(*text);
        return {};
    } else if constexpr (std::same_as<T, bool>) {
        auto value = source.read_bool("a boolean");
        if (!value) {
            return std::unexpected(value.error());
        }
        out = *value;
        return {};
    } else if constexpr (std::same_as<T, u128>) {
        auto value = source.read_u128("u128");
        if (!value) {
            return std::unexpected(value.error());
        }
        out = *value;
        return {};
    } else if constexpr (std::same_as<T, double>) {
        auto number = source.read_number("f64");
        if (!number) {
            return std::unexpected(number.error());
        }
        out = number->as_double();
        return {};
    } else if constexpr (std::integral<T>) {
        constexpr std::string_view expected = detail::integer_text<T>();
        auto number = source.read_number(expected);
        if (!number) {
            return std::unexpected(number.error());
        }
        if (!number->is_integer) {
            return std::unexpected(
                source.error_at_value(invalid_type(found_float(number->floating), expected)));
        }
        if (number->integer < std::numeric_limits<T>::min() ||
            number->integer > std::numeric_limits<T>::max()) {
            return std::unexpected(
                source.error_at_value(invalid_value(found_integer(number->integer), expected)));
        }
        out = static_cast<T>(number->integer);
        return {};
    } else if constexpr (detail::IsOptional<T>::value) {
        auto is_null = source.take_null();
        if (!is_null) {
            return std::unexpected(is_null.error());
        }
        if (*is_null) {
            out.reset();
            return {};
        }
        typename T::value_type value{};
        if (auto ok = read_value(source, value); !ok) {
            return ok;
        }
        out = std::move(value);
        return {};
    } else if constexpr (detail::IsVector<T>::value) {
        if (auto ok = source.open_array("a sequence"); !ok) {
            return ok;
        }
        out.clear();
        for (;;) {
            auto more = source.next_element();
            if (!more) {
                return std::unexpected(more.error());
            }
            if (!*more) {
                break;
            }
            typename T::value_type element{};
            if (auto ok = read_value(source, element); !ok) {
                return ok;
            }
            out.push_back(std::move(element));
        }
        source.close();
        return {};
    } else if constexpr (JsonRecord<T>) {
        return read_record(source, out);
    } else {
        static_assert(detail::kAlwaysFalse<T>, "no reading rule for this type");
    }
}

// Reads a T from a value of an IPC argument tree: a record, a list, or a
// plain value (the command table's text, integer and boolean arguments).
template <class T>
std::expected<T, ReadError> from_value_tree(const nlohmann::json& value) {
    TreeReader source(value);
    T out{};
    if (auto ok = read_value(source, out); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return out;
}

// Reads a T from a whole JSON text: one value, with only whitespace around it.
template <class T>
std::expected<T, ReadError> from_json_text(std::string_view text) {
    TextReader source(text);
    T out{};
    if (auto ok = read_value(source, out); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = source.finish(); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return out;
}

// ---- writing ----

template <class T>
void write_value(std::string& out, const T& value);
template <class T>
void write_list(std::string& out, std::span<const T> values);

template <JsonRecord R>
void write_record(std::string& out, const R& record) {
    out += '{';
    std::apply(
        [&](const auto&... f) {
            bool first = true;
            (
                [&] {
                    out += first ? "\"" : ",\"";
                    first = false;
                    out += f.key;  // keys are plain ASCII names
                    out += "\":";
                    write_value(out, record.*(f.member));
                }(),
                ...);
        },
        R::json_fields());
    out += '}';
}

template <class T>
void write_value(std::string& out, const T& value) {
    if constexpr (std::same_as<T, std::string>) {
        write_string(out, value);
    } else if constexpr (std::same_as<T, bool>) {
        write_bool(out, value);
    } else if constexpr (std::same_as<T, u128>) {
        write_u128(out, value);
    } else if constexpr (std::same_as<T, double>) {
        write_f64(out, value);
    } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
        write_i64(out, value);
    } else if constexpr (std::integral<T>) {
        write_u64(out, value);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (value) {
            write_value(out, *value);
        } else {
            write_null(out);
        }
    } else if constexpr (detail::IsVector<T>::value) {
        write_list(out, std::span(value));
    } else if constexpr (JsonRecord<T>) {
        write_record(out, value);
    } else {
        static_assert(detail::kAlwaysFalse<T>, "no writing rule for this type");
    }
}

template <class T>
void write_list(std::string& out, std::span<const T> values) {
    out += '[';
    bool first = true;
    for (const T& value : values) {
        if (!first) {
            out += ',';
        }
        first = false;
        write_value(out, value);
    }
    out += ']';
}

template <class T>
std::string to_json(const T& value) {
    std::string out;
    write_value(out, value);
    return out;
}

}  // namespace selvras::json
