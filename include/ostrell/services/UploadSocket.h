#pragma once

#include "ostrell/services/ServiceSocket.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrell {

// The client of the upload service: the session of TServiceSocket plus the upload of one
// file and the directory and file management requests.
class TUploadSocket : public TServiceSocket {
public:
  TUploadSocket();

  // Opens the upload of AFileName in ADirName. On success AFilePosition holds the position
  // from which the server wants the file's bytes, sent next with SendData and closed with
  // Eof, all on this connection: none of the three repairs the session. A "FileSize"
  // answer that is not a number raises EConvertError.
  bool Upload(std::string_view ADirName, std::string_view AFileName, int64_t& AFilePosition);
  // Closes the upload with the file's complete size.
  bool Eof(int64_t AFileSize);
  // The same, with the "Upload" of the next file sent right behind it, before the answer to
  // "Eof" is read: one round trip less per file. The next Upload call for that file reads
  // its answer instead of asking again. ANextSent tells whether it went out.
  bool EofThenUpload(int64_t AFileSize, std::string_view ANextDir, std::string_view ANextName,
                     bool& ANextSent);

  // These repair the session first (ReconnectAndLogin, unless RepairBeforeRequests is off)
  // and run on a background thread.
  bool CreateDir(std::string_view AParentDir, std::string_view ADirName);
  bool DeleteDir(std::string_view AParentDir, std::string_view ADirName);
  // Sends each entry of AFiles as it stands, one "Item" line each.
  bool DeleteFile(std::string_view ADirName, const TStrings& AFiles);
  // Many "CreateDir" requests as one batch (SendBatch), each an entry of ADirs (the parent,
  // then the name), in that order: list parents before their children. ARequests gets one
  // entry per directory, saying how it went. False when the session failed on the way.
  bool CreateDirs(const std::vector<std::pair<std::string, std::string>>& ADirs,
                  std::vector<TBatchRequest>& ARequests);

private:
  bool Manage(TUploadCmd ACommand, const TStrings& ARequest);
};

} // namespace ostrell
