#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrell {

// Counts as the window writes them, whatever the locale: "9950" as "9,950".
std::string Grouped(size_t ACount);
// "12 files (3.4 MiB) in 3 folders", "1 file (5 B) in 1 folder".
QString ContentText(size_t AFiles, int64_t ABytes, size_t AFolders);

} // namespace ostrell
