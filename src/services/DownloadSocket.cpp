/*
 * Asks the server for a file from a given offset, in one of two ways. Download sends the request
 * and waits for both answers itself. SendWindowed sends it with an "Active" command behind it and
 * returns without reading; the caller then takes the answers with ReadDownloadAnswers and
 * ReadMark, in that order. In the second way each answer is checked against the form its place
 * calls for, and one that does not fit ends the connection through OutOfStep.
 */
#include "ostrell/services/DownloadSocket.h"

#include "net/Packet.h"
#include "ostrell/platform/Exception.h"
#include "platform/Convert.h"

#include <string>

namespace ostrell {

TDownloadSocket::TDownloadSocket()
    : TServiceSocket(sfDownload, {CSDOWNLOADCMD[dcLogin], CSDOWNLOADCMD[dcActive],
                                  CSDOWNLOADCMD[dcDir], CSDOWNLOADCMD[dcFileList]}) {}

namespace {

// Both ways of asking build their lines here, so the server sees the same request from either.
TStrings DownloadRequest(std::string_view ADirName, std::string_view AFileName, int64_t APosition,
                         uint32_t APacketSize) {
  return {Packet::RequestLine(CSDIRNAME, ADirName), Packet::RequestLine(CSFILENAME, AFileName),
          Packet::RequestLine(CSFILESIZE, std::to_string(APosition)),
          Packet::RequestLine(CSPACKETSIZE, std::to_string(APacketSize))};
}

} // namespace

bool TDownloadSocket::Download(std::string_view ADirName, std::string_view AFileName,
                               int64_t APosition, uint32_t APacketSize, int64_t& AFileSize) {
  // The request's "FileSize" is the offset to start from; the answer's is what follows.
  const TStrings request = DownloadRequest(ADirName, AFileName, APosition, APacketSize);
  // The first answer accepts the request, the second announces the size.
  if (!SendCommand(CSDOWNLOADCMD[dcDownload], &request, "")) {
    return false;
  }
  ExpectSecondAnswer();
  if (!RecvCommand(nullptr)) {
    return false;
  }
  TStrings response;
  if (!RecvCommand(&response)) {
    return false;
  }
  // AFileSize is written only here, after both answers have come, so a failed call leaves the
  // caller's value as it was.
  AFileSize = StrToInt64(FindValue(response, CSFILESIZE).value_or(std::string_view()));
  return true;
}

// True means only that both commands went out. A refusal of the download shows up later, in
// ReadDownloadAnswers, and the answer to "Active" is then still to be read with ReadMark.
bool TDownloadSocket::SendWindowed(std::string_view ADirName, std::string_view AFileName,
                                   int64_t APosition, uint32_t APacketSize) {
  const TStrings request = DownloadRequest(ADirName, AFileName, APosition, APacketSize);
  if (!SendCommand(CSDOWNLOADCMD[dcDownload], &request, "")) {
    return false;
  }
  ExpectSecondAnswer();
  return SendCommand(CSDOWNLOADCMD[dcActive], nullptr, "");
}

bool TDownloadSocket::ReadDownloadAnswers(int64_t& AFileSize) {
  TStrings response;
  if (!RecvCommand(&response)) {
    return false;
  }
  // An acceptance has neither payload nor size. Either one here means that this answer belongs to
  // another place in the order.
  if (LastAnswerPayload() != 0 || FindValue(response, CSFILESIZE)) {
    return OutOfStep("the acceptance of a download");
  }
  if (!RecvCommand(&response)) {
    // A refusal where the announcement belongs is no answer this request can have had.
    return LastErrorKind() == TFailureKind::Refused ? OutOfStep("the announcement of a download")
                                                    : false;
  }
  const auto size = FindValue(response, CSFILESIZE);
  // A missing size, an unreadable one and a negative one all end as a value below 0 and fail the
  // one check below. A size of 0 passes.
  int64_t value = -1;
  if (size) {
    try {
      value = StrToInt64(*size);
    } catch (const EConvertError&) {
      value = -1;
    }
  }
  if (LastAnswerPayload() != 0 || value < 0) {
    return OutOfStep("the announcement of a download");
  }
  AFileSize = value;
  return true;
}

bool TDownloadSocket::ReadMark() {
  // The mark behind a refused request confirms the refusal, which stays the one to tell.
  const TFailure before = LastFailure();
  TStrings response;
  if (!RecvCommand(&response)) {
    return LastErrorKind() == TFailureKind::Refused ? OutOfStep("the answer to \"Active\"") : false;
  }
  if (LastAnswerPayload() != 0 || FindValue(response, CSFILESIZE)) {
    return OutOfStep("the answer to \"Active\"");
  }
  // Reached only when the mark had its proper form. On the other paths the newer failure stays.
  SetLastFailure(before);
  return true;
}

// Gives up a connection whose answers can no longer be matched to requests. The error is set after
// Disconnect so that it is the last one recorded, and the constant false lets callers return the
// call directly.
bool TDownloadSocket::OutOfStep(const std::string& AWhat) {
  Disconnect();
  SetLastError("Protocol error: the server's answers are out of step with the requests (" + AWhat +
                   " did not have its form); the connection is closed",
               TFailureKind::Protocol);
  return false;
}

} // namespace ostrell
