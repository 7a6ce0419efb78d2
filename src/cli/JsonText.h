#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ostrell::cli {

// Sets AKey of AObject to ANameBytes. A JSON text is UTF-8: a name that is not gets U+FFFD for
// each byte that cannot be read, and its exact bytes beside it in AKey + "_base64", so that a
// script can still address the file.
void SetName(nlohmann::json& AObject, const std::string& AKey, std::string_view ANameBytes);

} // namespace ostrell::cli
