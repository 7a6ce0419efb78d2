#include "ostrell/protocol/DefineUnit.h"

#include "platform/Convert.h"

#include <cstddef>

namespace ostrell {

namespace {

// Entry 0 is "", so an empty name lands on the "none" command like any unknown one; walking
// in ordinal order keeps the first match should a table ever repeat a name.
template <typename TCommand, std::size_t N>
TCommand LookUpCommand(const std::array<std::string_view, N>& ATable, std::string_view ACommand) {
  for (std::size_t I = 0; I < N; ++I) {
    if (SameText(ACommand, ATable[I])) {
      return static_cast<TCommand>(I);
    }
  }
  return static_cast<TCommand>(0);
}

template <std::size_t N>
std::string_view NameAt(const std::array<std::string_view, N>& ATable, std::size_t AIndex) {
  return AIndex < N ? ATable[AIndex] : std::string_view();
}

} // namespace

std::string GetSocketFlagStr(TSocketFlag ASocketFlag) {
  switch (ASocketFlag) {
  case sfSQL:
    return "SQL";
  case sfUpload:
    return "Upload";
  case sfDownload:
    return "Download";
  case sfControl:
    return "Control";
  case sfLog:
    return "Log";
  case sfNone:
  case sfRemoteStream:
  case sfThroughput:
    break;
  }
  // Also reached by bytes 6, 7 and above 9, which the enumeration's underlying type can hold.
  return "";
}

TControlCmd StrToControlCommand(std::string_view ACommand) {
  return LookUpCommand<TControlCmd>(CSCONTROLCMD, ACommand);
}

TSQLCmd StrToSQLCommand(std::string_view ACommand) {
  return LookUpCommand<TSQLCmd>(CSSQLCMD, ACommand);
}

TUploadCmd StrToUploadCommand(std::string_view ACommand) {
  return LookUpCommand<TUploadCmd>(CSUPLOADCMD, ACommand);
}

TDownloadCmd StrToDownloadCommand(std::string_view ACommand) {
  return LookUpCommand<TDownloadCmd>(CSDOWNLOADCMD, ACommand);
}

std::string_view CommandName(TUploadCmd ACommand) {
  return NameAt(CSUPLOADCMD, ACommand);
}

std::string_view CommandName(TDownloadCmd ACommand) {
  return NameAt(CSDOWNLOADCMD, ACommand);
}

} // namespace ostrell
