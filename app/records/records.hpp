// The application's records and their JSON rules, in one include.
//
// For the IPC command table:
// - json::parse_value_tree(payload text) builds the call's argument tree
//   (last occurrence of a repeated key wins, keys in byte order, nesting and
//   numbers bounded); its failure's display() names the position.
// - json::from_value_tree<T>(tree[key]) reads one argument: std::string,
//   bool, std::uint32_t, std::uint64_t, std::optional<std::string>,
//   std::vector<std::string>, a record, or a std::vector of records. Its
//   failure's message is the reader's reason for "invalid args `{}` for
//   command `{}`: {}".
// - json::write_value(out, answer) / json::to_json(answer) writes a success
//   value: a record, a list of records, an optional record (null when empty),
//   a text, an integer or a boolean; json::write_null for commands without one.
// - json::write_string writes a failure text as a JSON string.
#pragma once

#include "app/records/catalog_records.hpp"
#include "app/records/command_results.hpp"
#include "app/records/json_codec.hpp"
#include "app/records/scanned_file.hpp"
#include "app/records/service_answers.hpp"
#include "app/records/update_request.hpp"
