/*
 * Reads the chosen release from an already parsed JSON value through the shared field codec.
 */
#include "app/records/update_request.hpp"

namespace selvras {

std::expected<AppUpdateRequest, json::ReadError> AppUpdateRequest::deserialize(
    const nlohmann::json& value) {
    return json::from_value_tree<AppUpdateRequest>(value);
}

}  // namespace selvras
