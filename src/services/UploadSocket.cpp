/*
 * Sends the requests for uploading files and for making and deleting directories and files, on top
 * of the session handling in TServiceSocket. Upload asks to start a file and Eof ends it;
 * EofThenUpload ends one file and asks for the next in one go, leaving that answer for the
 * following Upload to read. The managing requests may first repair the session through
 * PrepareRequest, whereas Upload and Eof use the connection as it stands.
 */
#include "ostrell/services/UploadSocket.h"

#include "net/Packet.h"
#include "platform/Convert.h"

#include <string>

namespace ostrell {

TUploadSocket::TUploadSocket()
    : TServiceSocket(sfUpload, {CSUPLOADCMD[ucLogin], CSUPLOADCMD[ucActive], CSUPLOADCMD[ucDir],
                                CSUPLOADCMD[ucFileList]}) {}

namespace {

TStrings UploadRequest(std::string_view ADirName, std::string_view AFileName) {
  return {Packet::RequestLine(CSDIRNAME, ADirName), Packet::RequestLine(CSFILENAME, AFileName)};
}

} // namespace

bool TUploadSocket::Upload(std::string_view ADirName, std::string_view AFileName,
                           int64_t& AFilePosition) {
  const TStrings request = UploadRequest(ADirName, AFileName);
  TStrings response;
  // When EofThenUpload has already sent this very request, only its answer is read here. A
  // different directory or name makes SendOrTakeAhead close the connection and fail.
  if (!SendOrTakeAhead(CSUPLOADCMD[ucUpload], request) || !RecvCommand(&response)) {
    return false;
  }
  AFilePosition = StrToInt64(FindValue(response, CSFILESIZE).value_or(std::string_view()));
  return true;
}

bool TUploadSocket::Eof(int64_t AFileSize) {
  const TStrings request = {Packet::RequestLine(CSFILESIZE, std::to_string(AFileSize))};
  return ControlCommand(CSUPLOADCMD[ucEof], &request, nullptr, "");
}

bool TUploadSocket::CreateDir(std::string_view AParentDir, std::string_view ADirName) {
  return Manage(ucCreateDir, {Packet::RequestLine(CSPARENTDIR, AParentDir),
                              Packet::RequestLine(CSDIRNAME, ADirName)});
}

bool TUploadSocket::DeleteDir(std::string_view AParentDir, std::string_view ADirName) {
  return Manage(ucDeleteDir, {Packet::RequestLine(CSPARENTDIR, AParentDir),
                              Packet::RequestLine(CSDIRNAME, ADirName)});
}

bool TUploadSocket::DeleteFile(std::string_view ADirName, const TStrings& AFiles) {
  TStrings request;
  request.reserve(1 + AFiles.size());
  // The directory line leads, then one line per file follows: two files make three lines.
  request.push_back(Packet::RequestLine(CSDIRNAME, ADirName));
  for (const std::string& file : AFiles) {
    request.push_back(Packet::RequestLine(CSITEM, file));
  }
  return Manage(ucDeleteFile, request);
}

// The result is that of "Eof" alone. ANextSent can be true even when "Eof" is refused, and then
// the next file's answer is still to come.
bool TUploadSocket::EofThenUpload(int64_t AFileSize, std::string_view ANextDir,
                                  std::string_view ANextName, bool& ANextSent) {
  const TStrings request = {Packet::RequestLine(CSFILESIZE, std::to_string(AFileSize))};
  ANextSent = false;
  if (!SendCommand(CSUPLOADCMD[ucEof], &request, "")) {
    return false;
  }
  // Should the next request not go out, the answer to "Eof" may still have come.
  ANextSent = SendAhead(CSUPLOADCMD[ucUpload], UploadRequest(ANextDir, ANextName));
  // Answers arrive in the order of the requests, so this one belongs to "Eof".
  return RecvCommand(nullptr);
}

// True means that the batch ran to its end, not that each directory was made: a refusal stands in
// the Failure of the entry with the same index as in ADirs. An empty ADirs sends nothing and gives
// true.
bool TUploadSocket::CreateDirs(const std::vector<std::pair<std::string, std::string>>& ADirs,
                               std::vector<TBatchRequest>& ARequests) {
  ARequests.assign(ADirs.size(), {});
  for (size_t i = 0; i < ADirs.size(); ++i) {
    ARequests[i].Command = CSUPLOADCMD[ucCreateDir];
    ARequests[i].Lines = {Packet::RequestLine(CSPARENTDIR, ADirs[i].first),
                          Packet::RequestLine(CSDIRNAME, ADirs[i].second)};
  }
  // Making a directory changes the server: none goes twice. Its answer is a code, and a
  // few hundred bytes each are all the batch holds.
  return SendBatch(ARequests, false, ADirs.size() * 1024);
}

bool TUploadSocket::Manage(TUploadCmd ACommand, const TStrings& ARequest) {
  if (!PrepareRequest()) {
    return false;
  }
  return ControlCommandThread(CSUPLOADCMD[ACommand], &ARequest, nullptr, "");
}

} // namespace ostrell
