#include "cli/JsonText.h"

#include "cli/ListingText.h"

namespace ostrell::cli {

void SetName(nlohmann::json& AObject, const std::string& AKey, std::string_view ANameBytes) {
  if (IsUtf8(ANameBytes)) {
    AObject[AKey] = std::string(ANameBytes);
    return;
  }
  AObject[AKey] = Utf8OrReplacement(ANameBytes);
  AObject[AKey + "_base64"] = Base64(ANameBytes);
}

} // namespace ostrell::cli
