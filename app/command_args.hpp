// Reads the named arguments of one IPC call from its payload, with the
// command table's failure texts.
//
// The payload's JSON text is read once into a value tree (its own rules: UTF-8
// only, a nesting limit, integers told from floats) when the first argument
// is asked for; each argument is then looked up by key and read by its type's
// rule. A failure is the whole answer text: "invalid args `{key}` for command
// `{command}`: {reason}". Commands with large lists read the whole object
// straight from its text instead (`read_whole`), and fall back to the tree
// for the failure text.
//
// One thread at a time (the call's own).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/records/json_codec.hpp"
#include "platform/shell/app_handle.hpp"

namespace selvras {

class CommandArgs {
public:
    CommandArgs(std::string command, const IpcPayload& payload);

    // A required argument.
    template <class T>
    std::expected<T, std::string> get(std::string_view key) const {
        auto value = find(key);
        if (!value) return std::unexpected(value.error());
        if (!*value) return std::unexpected(failure(key, missing_key_reason(key)));
        auto read = json::from_value_tree<T>(**value);
        if (!read) return std::unexpected(failure(key, read.error().display()));
        return std::move(*read);
    }

    // All arguments at once: the payload's object read from its text into a
    // record whose fields are the arguments (unknown keys skipped), without
    // the value tree. Nothing when the payload is not an object's text or
    // does not read as the record; the caller then reads the arguments one by
    // one, which gives the failure text.
    template <json::JsonRecord R>
    std::optional<R> read_whole() const {
        if (!text_) return std::nullopt;
        std::string_view text = *text_;
        std::size_t start = text.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos || text[start] != '{') return std::nullopt;
        auto read = json::from_json_text<R>(text);
        if (!read) return std::nullopt;
        return std::move(*read);
    }

    // An optional text: absent or null is no value.
    std::expected<std::optional<std::string>, std::string> get_optional_text(std::string_view key) const;

    // Several required arguments, read in the order given; the first failure
    // is the answer.
    template <class... T, class... Keys>
        requires(sizeof...(T) == sizeof...(Keys))
    std::expected<std::tuple<T...>, std::string> get_all(Keys... keys) const {
        std::tuple<std::optional<T>...> values;
        std::string error;
        bool ok = read_each<0, T...>(values, error, keys...);
        if (!ok) return std::unexpected(std::move(error));
        return std::apply([](auto&... v) { return std::tuple<T...>(std::move(*v)...); }, values);
    }

    const std::string& command() const { return command_; }

private:
    template <std::size_t I, class First, class... Rest, class Key, class... Keys>
    bool read_each(auto& values, std::string& error, Key key, Keys... keys) const {
        auto value = get<First>(key);
        if (!value) {
            error = std::move(value.error());
            return false;
        }
        std::get<I>(values) = std::move(*value);
        if constexpr (sizeof...(Rest) > 0) return read_each<I + 1, Rest...>(values, error, keys...);
        return true;
    }

    // The value under `key`, nullptr when absent, or the failure text.
    std::expected<const nlohmann::json*, std::string> find(std::string_view key) const;
    std::string missing_key_reason(std::string_view key) const;
    std::string failure(std::string_view key, const std::string& reason) const;

    // Reads the value tree from the text the first time it is needed.
    void parse_tree() const;

    std::string command_;
    bool bytes_payload_ = false;
    std::optional<std::string> text_;
    mutable bool parsed_ = false;
    mutable std::optional<nlohmann::json> tree_;
    mutable std::optional<std::string> parse_error_;
};

}  // namespace selvras
