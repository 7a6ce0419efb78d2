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
};

} // namespace ostrell
