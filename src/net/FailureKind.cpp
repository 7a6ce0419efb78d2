/*
 * Maps each failure kind it lists to a fixed text equal to the enumerator's name; the views refer
 * to string literals, so they stay valid for the whole run.
 */
#include "net/FailureKind.h"

namespace ostrell {

std::string_view FailureKindName(TFailureKind AKind) {
  switch (AKind) {
  case TFailureKind::None:
    return "None";
  case TFailureKind::Unreachable:
    return "Unreachable";
  case TFailureKind::Network:
    return "Network";
  case TFailureKind::LoginRefused:
    return "LoginRefused";
  case TFailureKind::Refused:
    return "Refused";
  case TFailureKind::Local:
    return "Local";
  case TFailureKind::Protocol:
    return "Protocol";
  case TFailureKind::Cancelled:
    return "Cancelled";
  }
  return "None";
}

} // namespace ostrell
