#pragma once

#include "ostrell/services/ServiceSocket.h"

#include <cstdint>
#include <string_view>

namespace ostrell {

// The client of the download service: the session of TServiceSocket plus "Download".
class TDownloadSocket : public TServiceSocket {
public:
  TDownloadSocket();

  // Asks for AFileName in ADirName from APosition on, in data packets of APacketSize bytes.
  // On success AFileSize holds the number of bytes the data packets that follow carry in
  // all; read them with RecvData. The session must be connected and logged in: nothing is
  // repaired here, because the data packets must follow on the same connection.
  // A "FileSize" answer that is not a number raises EConvertError.
  bool Download(std::string_view ADirName, std::string_view AFileName, int64_t APosition,
                uint32_t APacketSize, int64_t& AFileSize);

  // A window of downloads on one session: several "Download" requests out before the first
  // answer is read, the server answering them in order. An answer names no request, so a
  // server that repeated one, or sent a packet nobody asked for, would shift every later
  // file's bytes into the wrong file. Two things keep the stream provably in step:
  // - every answer is read in its exact form: the acceptance without "FileSize", the
  //   announcement with it, neither with a payload, and never more data than announced;
  // - every request of a window has an "Active" behind it, whose answer (a code, no
  //   "FileSize", no payload) must come right after the file's data. A repeated answer or a
  //   stray packet then stands where a form is expected that it does not have.
  // A file's bytes count only when they were read in step; after a form that does not fit
  // the session is closed (a Protocol failure) and nothing more is read from it.
  //
  // Sends "Download" and its mark; the answers are read by ReadDownloadAnswers and ReadMark.
  bool SendWindowed(std::string_view ADirName, std::string_view AFileName, int64_t APosition,
                    uint32_t APacketSize);
  // The two answers to a windowed "Download", each in its exact form. False with the server's
  // refusal (Refused: nothing else follows but the mark), or with a Protocol failure when a
  // form does not fit (the connection is then closed).
  bool ReadDownloadAnswers(int64_t& AFileSize);
  // The answer to the mark behind a windowed request, read once the file's data is in (or
  // right after a refusal, whose failure then stays the one LastFailure tells).
  bool ReadMark();

private:
  bool OutOfStep(const std::string& AWhat);
};

} // namespace ostrell
