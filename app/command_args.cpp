/*
 * Holds one IPC call's payload and answers key lookups from it. A JSON payload's text is parsed
 * into a tree only on the first lookup, while a bytes payload makes every lookup fail with the key
 * named. The typed readers in the header build on find, and failure wraps every reason in the
 * command table's text.
 */
#include "app/command_args.hpp"

#include <fmt/format.h>

namespace selvras {

CommandArgs::CommandArgs(std::string command, const IpcPayload& payload) : command_(std::move(command)) {
    // A bytes payload keeps no text, so read_whole gives nothing and find refuses every key.
    if (std::holds_alternative<IpcBytes>(payload)) {
        bytes_payload_ = true;
        return;
    }
    text_ = std::get<IpcJson>(payload).text;
}

void CommandArgs::parse_tree() const {
    if (parsed_ || !text_) return;
    // This is set before parsing, so text that fails to parse is read only once; later lookups
    // reuse parse_error_.
    parsed_ = true;
    auto tree = json::parse_value_tree(*text_);
    if (tree) tree_ = std::move(*tree);
    else parse_error_ = tree.error().display();
}

std::expected<const nlohmann::json*, std::string> CommandArgs::find(std::string_view key) const {
    if (bytes_payload_) {
        return std::unexpected(failure(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
    }
    parse_tree();
    if (parse_error_) return std::unexpected(failure(key, *parse_error_));
    // A payload that parsed to something other than an object, such as an array, has no keys, so
    // every key counts as absent.
    if (!tree_ || !tree_->is_object()) return nullptr;
    auto found = tree_->find(std::string(key));
    if (found == tree_->end()) return nullptr;
    return &*found;
}

std::expected<std::optional<std::string>, std::string> CommandArgs::get_optional_text(std::string_view key) const {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    if (!*value || (*value)->is_null()) return std::optional<std::string>{};
    auto read = json::from_value_tree<std::string>(**value);
    if (!read) return std::unexpected(failure(key, read.error().display()));
    return std::optional<std::string>(std::move(*read));
}

std::string CommandArgs::missing_key_reason(std::string_view key) const {
    return fmt::format("command {} missing required key {}", command_, key);
}

std::string CommandArgs::failure(std::string_view key, const std::string& reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

}  // namespace selvras
