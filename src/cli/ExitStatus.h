#pragma once

#include "ostrell/platform/Failure.h"

#include <string_view>

namespace ostrell::cli {

// The exit statuses of ostrell-cli. Scripts branch on them, so a number never changes its
// meaning; --help lists them from CExitStatuses.
constexpr int CExitDone = 0;
constexpr int CExitFailed = 1; // a failure that none of the kinds below describes
constexpr int CExitUsage = 2;
constexpr int CExitUnreachable = 3;
constexpr int CExitLoginRefused = 4;
constexpr int CExitRefused = 5;
constexpr int CExitLocal = 6;
constexpr int CExitNetwork = 7; // network or protocol failure after the last attempt
constexpr int CExitUntrusted = 8;
constexpr int CExitInterrupted = 130;

struct TExitStatus {
  int Code;
  std::string_view Meaning;
};

inline constexpr TExitStatus CExitStatuses[] = {
    {CExitDone, "done"},
    {CExitFailed, "other failure"},
    {CExitUsage, "usage"},
    {CExitUnreachable, "server unreachable"},
    {CExitLoginRefused, "login refused"},
    {CExitRefused, "refused by the server"},
    {CExitLocal, "local file problem"},
    {CExitNetwork, "network or protocol failure after the last attempt"},
    {CExitUntrusted, "server not trusted (its certificate, host name or key)"},
    {CExitInterrupted, "interrupted"},
};

// The status of a run that ended with a failure of AKind.
constexpr int ExitStatusOf(TFailureKind AKind) {
  switch (AKind) {
  case TFailureKind::Unreachable:
    return CExitUnreachable;
  case TFailureKind::LoginRefused:
    return CExitLoginRefused;
  case TFailureKind::Refused:
    return CExitRefused;
  case TFailureKind::Local:
    return CExitLocal;
  case TFailureKind::Network:
  case TFailureKind::Protocol:
    return CExitNetwork;
  case TFailureKind::Cancelled:
    return CExitInterrupted;
  case TFailureKind::Untrusted:
    return CExitUntrusted;
  case TFailureKind::None:
    break;
  }
  return CExitFailed;
}

} // namespace ostrell::cli
