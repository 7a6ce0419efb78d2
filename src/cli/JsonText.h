#pragma once

#include "ostrell/platform/Failure.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::cli {

// Sets AKey of AObject to ANameBytes. A JSON text is UTF-8: a name that is not gets U+FFFD for
// each byte that cannot be read, and its exact bytes beside it in AKey + "_base64", so that a
// script can still address the file.
void SetName(nlohmann::json& AObject, const std::string& AKey, std::string_view ANameBytes);

// One failure of a transfer as --json tells it.
struct TJsonFailure {
  std::string Name;
  TFailureKind Kind = TFailureKind::None;
  std::string Reason;
  int Exit = 0;
};
// A transfer's end: {"command", "files", "bytes", "seconds", "rate", "failures": [{"name",
// "kind", "reason", "exit"}...], "exit"}; rate in bytes per second, null when not known.
std::string TransferJson(bool AUpload, size_t AFiles, int64_t ABytes, int64_t AElapsedMS,
                         const std::vector<TJsonFailure>& AFailures, int AExit);

} // namespace ostrell::cli
