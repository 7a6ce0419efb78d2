/*
 * Sorts a caught exception into a failure value that callers can keep after the exception is gone,
 * and gives each failure kind a fixed name. The dynamic type of the exception picks the kind, and
 * its message becomes the text.
 */
#include "ostrell/platform/Failure.h"

#include "ostrell/platform/Exception.h"
#include "ostrell/platform/ServerTrust.h"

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
  case TFailureKind::Untrusted:
    return "Untrusted";
  }
  return "None";
}

// The TLS test comes first, so an error that is also a socket error is sorted by its reason.
// ASocketKind is the caller's word for what a plain connection failure means.
TFailure FailureOf(const std::exception& AError, TFailureKind ASocketKind) {
  TFailure failure;
  failure.Text = AError.what();
  if (const auto* tls = dynamic_cast<const ETlsError*>(&AError)) {
    switch (tls->Reason()) {
    case ETlsError::TReason::Untrusted:
      failure.Kind = TFailureKind::Untrusted;
      break;
    case ETlsError::TReason::NotTls:
      failure.Kind = TFailureKind::Protocol;
      break;
    case ETlsError::TReason::Failed:
    case ETlsError::TReason::ConnectAgain:
      failure.Kind = ASocketKind;
      break;
    }
    if (const auto* trust = dynamic_cast<const ETrustError*>(tls)) {
      failure.Peer = std::make_shared<const TPeerCheck>(trust->Check());
    }
  } else if (const auto* socket = dynamic_cast<const ESocketError*>(&AError)) {
    failure.Kind = ASocketKind;
    failure.Errno = socket->Errno();
  } else if (dynamic_cast<const EConvertError*>(&AError) != nullptr) {
    // A number that does not parse, such as a missing file size read as empty text in
    // RunDataRequest, thus counts as the peer's malformed answer.
    failure.Kind = TFailureKind::Protocol;
  } else {
    failure.Kind = TFailureKind::Local;
  }
  return failure;
}

} // namespace ostrell
