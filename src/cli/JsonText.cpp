/*
 * Builds the JSON result of a transfer and returns it as one compact string. TransferJson fills
 * the object and sends failure names through SetName, because dump() throws on a string that is
 * not UTF-8; reasons are cleaned for the same cause.
 */
#include "cli/JsonText.h"

#include "cli/ListingText.h"

namespace ostrell::cli {

void SetName(nlohmann::json& AObject, const std::string& AKey, std::string_view ANameBytes) {
  if (IsUtf8(ANameBytes)) {
    AObject[AKey] = std::string(ANameBytes);
    return;
  }
  // The bytes 61 FF under "name" become "a" and U+FFFD here, and "Yf8=" under "name_base64".
  AObject[AKey] = Utf8OrReplacement(ANameBytes);
  AObject[AKey + "_base64"] = Base64(ANameBytes);
}

std::string TransferJson(bool AUpload, size_t AFiles, int64_t ABytes, int64_t AElapsedMS,
                         const std::vector<TJsonFailure>& AFailures, int AExit) {
  nlohmann::json result = nlohmann::json::object();
  result["command"] = AUpload ? "upload" : "download";
  result["files"] = AFiles;
  result["bytes"] = ABytes;
  result["seconds"] = static_cast<double>(AElapsedMS) / 1000.0;
  // Without elapsed time there is nothing to divide by, so the rate is null.
  result["rate"] =
      AElapsedMS > 0
          ? nlohmann::json(static_cast<double>(ABytes) * 1000.0 / static_cast<double>(AElapsedMS))
          : nlohmann::json(nullptr);
  nlohmann::json failures = nlohmann::json::array();
  for (const TJsonFailure& failure : AFailures) {
    nlohmann::json item = nlohmann::json::object();
    SetName(item, "name", failure.Name);
    item["kind"] = std::string(FailureKindName(failure.Kind));
    item["reason"] = Utf8OrReplacement(failure.Reason);
    item["exit"] = failure.Exit;
    failures.push_back(std::move(item));
  }
  result["failures"] = std::move(failures);
  result["exit"] = AExit;
  return result.dump();
}

} // namespace ostrell::cli
