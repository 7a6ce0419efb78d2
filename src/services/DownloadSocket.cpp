#include "ostrell/services/DownloadSocket.h"

#include "net/Packet.h"
#include "platform/Convert.h"

#include <string>

namespace ostrell {

TDownloadSocket::TDownloadSocket()
    : TServiceSocket(sfDownload, {CSDOWNLOADCMD[dcLogin], CSDOWNLOADCMD[dcActive],
                                  CSDOWNLOADCMD[dcDir], CSDOWNLOADCMD[dcFileList]}) {}

bool TDownloadSocket::Download(std::string_view ADirName, std::string_view AFileName,
                               int64_t APosition, uint32_t APacketSize, int64_t& AFileSize) {
  // The request's "FileSize" is the offset to start from; the answer's is what follows.
  const TStrings request = {Packet::RequestLine(CSDIRNAME, ADirName),
                            Packet::RequestLine(CSFILENAME, AFileName),
                            Packet::RequestLine(CSFILESIZE, std::to_string(APosition)),
                            Packet::RequestLine(CSPACKETSIZE, std::to_string(APacketSize))};
  // The first answer accepts the request, the second announces the size.
  if (!ControlCommand(CSDOWNLOADCMD[dcDownload], &request, nullptr, "")) {
    return false;
  }
  TStrings response;
  if (!RecvCommand(&response)) {
    return false;
  }
  AFileSize = StrToInt64(FindValue(response, CSFILESIZE).value_or(std::string_view()));
  return true;
}

} // namespace ostrell
