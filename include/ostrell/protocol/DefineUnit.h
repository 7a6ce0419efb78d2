#pragma once

// The vocabulary shared with the file service: service flags, command names, result codes,
// header keys and line formats. Every layer takes its names from here, so a name is spelled
// in exactly one place.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrell {

// The port a server listens on and a client connects to unless told otherwise.
inline constexpr int32_t CIDefaultPort = 8999;
// The bytes per data packet that a packet size of 0 stands for.
inline constexpr uint32_t CIFallbackPacketSize = 8192;

// ---------------------------------------------------------------------------------------------
// Service flag: the first byte of every connection. The byte on the wire is the enumerator's
// value, so the values are fixed; 6 and 7 are unassigned.
enum TSocketFlag : uint8_t {
  sfNone = 0,
  sfSQL = 1,
  sfUpload = 2,
  sfDownload = 3,
  sfRemoteStream = 4,
  sfThroughput = 5,
  sfControl = 8,
  sfLog = 9
};

// ---------------------------------------------------------------------------------------------
// Commands of each service. Each enumeration indexes the name table that follows it; entry 0
// is the "none" command with the empty name.

enum TControlCmd : uint8_t { ccNone = 0, ccLogin = 1, ccActive = 2, ccGetClients = 3 };

inline constexpr std::array<std::string_view, 4> CSCONTROLCMD = {"", "Login", "Active",
                                                                 "GetClients"};

enum TSQLCmd : uint8_t {
  scNone = 0,
  scLogin = 1,
  scActive = 2,
  scSQLOpen = 3,
  scSQLExec = 4,
  scBeginTrans = 5,
  scCommitTrans = 6,
  scRollbackTrans = 7
};

inline constexpr std::array<std::string_view, 8> CSSQLCMD = {
    "", "Login", "Active", "SQLOpen", "SQLExec", "BeginTrans", "CommitTrans", "RollbackTrans"};

enum TUploadCmd : uint8_t {
  ucNone = 0,
  ucLogin = 1,
  ucActive = 2,
  ucDir = 3,
  ucCreateDir = 4,
  ucDeleteDir = 5,
  ucFileList = 6,
  ucDeleteFile = 7,
  ucUpload = 8,
  ucData = 9,
  ucEof = 10
};

inline constexpr std::array<std::string_view, 11> CSUPLOADCMD = {
    "",         "Login",      "Active", "Dir",  "CreateDir", "DeleteDir",
    "FileList", "DeleteFile", "Upload", "Data", "Eof"};

enum TDownloadCmd : uint8_t {
  dcNone = 0,
  dcLogin = 1,
  dcActive = 2,
  dcDir = 3,
  dcFileList = 4,
  dcDownload = 5
};

inline constexpr std::array<std::string_view, 6> CSDOWNLOADCMD = {"",    "Login",    "Active",
                                                                  "Dir", "FileList", "Download"};

enum TRemoteStreamCommand : uint8_t {
  rscNone = 0,
  rscFileExists = 1,
  rscOpenFile = 2,
  rscSetSize = 3,
  rscGetSize = 4,
  rscSetPosition = 5,
  rscGetPosition = 6,
  rscRead = 7,
  rscWrite = 8,
  rscSeek = 9,
  rscCloseFile = 10
};

inline constexpr std::array<std::string_view, 11> CSREMOTESTREAMCOMMAND = {
    "",     "FileExists", "OpenFile", "SetSize",  "GetSize", "SetPosition", "GetPosition",
    "Read", "Write",      "Seek",     "CloseFile"};

enum TThroughputCommand : uint8_t { tcNone = 0, tcCyclePacket = 1 };

inline constexpr std::array<std::string_view, 2> CSTHROUGHPUTCOMMAND = {"", "CyclePacket"};

// A table that falls out of step with its enumeration would send the wrong command names.
static_assert(CSCONTROLCMD.size() == ccGetClients + 1);
static_assert(CSSQLCMD.size() == scRollbackTrans + 1);
static_assert(CSUPLOADCMD.size() == ucEof + 1);
static_assert(CSDOWNLOADCMD.size() == dcDownload + 1);
static_assert(CSREMOTESTREAMCOMMAND.size() == rscCloseFile + 1);
static_assert(CSTHROUGHPUTCOMMAND.size() == tcCyclePacket + 1);

enum TRemoteStreamMode : uint8_t { rsmRead = 0, rsmReadWrite = 1 };

enum TDBAuthentication : uint8_t { daWindows = 0, daSQLServer = 1 };

// ---------------------------------------------------------------------------------------------
// Result codes of the "Code" line. The top byte names the group (0x00 general, 0x01 SQL and
// transactions, 0x02 directories and files). Callers compare them as 32-bit unsigned values.

inline constexpr uint8_t CISUCCESSCODE = 0x00;
inline constexpr uint8_t CINOEXISTCOMMAND = 0x01;
inline constexpr uint8_t CIPACKLENERROR = 0x02;
inline constexpr uint8_t CIPACKFORMATERROR = 0x03;
inline constexpr uint8_t CIUNKNOWERROR = 0x04;
inline constexpr uint8_t CICOMMANDNOCOMPLETED = 0x05;
inline constexpr uint8_t CIPARAMETERERROR = 0x06;
inline constexpr uint8_t CIUSERNOTEXISTORPASSWORDERROR = 0x07;
inline constexpr uint8_t CINOTLOGIN = 0x08;

inline constexpr uint32_t CISQLOPENERROR = 0x01000001;
inline constexpr uint32_t CISQLEXECERROR = 0x01000002;
inline constexpr uint32_t CIHAVEDBEGINTRANS = 0x01000003;
inline constexpr uint32_t CIBEGINTRANSERROR = 0x01000004;
inline constexpr uint32_t CINOTEXISTTRANS = 0x01000005;
inline constexpr uint32_t CICOMMITTRANSERROR = 0x01000006;
inline constexpr uint32_t CIROLLBACKTRANSERROR = 0x01000007;

inline constexpr uint32_t CIDIRNOTEXIST = 0x02000001;
inline constexpr uint32_t CICREATEDIRERROR = 0x02000002;
inline constexpr uint32_t CIDELETEDIRERROR = 0x02000003;
inline constexpr uint32_t CIFILENOTEXIST = 0x02000004;
inline constexpr uint32_t CIFILEINUSEING = 0x02000005;
inline constexpr uint32_t CINOTOPENFILE = 0x02000006;
inline constexpr uint32_t CIDELETEFILEFAILED = 0x02000007;
inline constexpr uint32_t CIFILESIZEERROR = 0x02000008;

// ---------------------------------------------------------------------------------------------
// Header keys (the names of Key=Value lines and of the section lines).

inline constexpr std::string_view CSREQUEST = "Request";
inline constexpr std::string_view CSRESPONSE = "Response";
inline constexpr std::string_view CSCOMMAND = "Command";
inline constexpr std::string_view CSCODE = "Code";
inline constexpr std::string_view CSMESSAGE = "Message";
inline constexpr std::string_view CSUSERNAME = "UserName";
inline constexpr std::string_view CSPASSWORD = "Password";
inline constexpr std::string_view CSPARENTDIR = "ParentDir";
inline constexpr std::string_view CSDIRNAME = "DirName";
inline constexpr std::string_view CSFILENAME = "FileName";
inline constexpr std::string_view CSFILESIZE = "FileSize";
inline constexpr std::string_view CSPACKETSIZE = "PacketSize";
inline constexpr std::string_view CSITEM = "Item";
// The data packets take their command name from CSUPLOADCMD, not from this key.
inline constexpr std::string_view CSDATA = "Data";
inline constexpr std::string_view CSSQL = "SQL";
inline constexpr std::string_view CSSENDFILE = "SendFile";
inline constexpr std::string_view CSCOMPRESSSIZE = "CompressSize";
inline constexpr std::string_view CSTITLE = "Title";
inline constexpr std::string_view CSEFFECTROW = "EffectRow";
inline constexpr std::string_view CSMODE = "Mode";
inline constexpr std::string_view CSOFFSET = "Offset";
inline constexpr std::string_view CSSEEKORIGIN = "SeekOrigin";
inline constexpr std::string_view CSSIZE = "Size";
inline constexpr std::string_view CSPOSITION = "Position";
inline constexpr std::string_view CSCOUNT = "Count";

// ---------------------------------------------------------------------------------------------
// Separators and line formats.

inline constexpr std::string_view CSCRLF = "\r\n";
// The last line's end followed by an empty line: where a data packet's fixed header stops.
inline constexpr std::string_view CSCMDSEPERATOR = "\r\n\r\n";
// Separates the fields inside the value of a file-list item.
inline constexpr std::string_view CSTXTSEPERATOR = "\x01";
// The name is historical: the character is a semicolon.
inline constexpr std::string_view CSCOMMA = ";";
inline constexpr std::string_view CSEQUALSIGN = "=";
// Request lines are built from this with a CR appended; the socket adds the LF.
inline constexpr std::string_view CSFMTSTRING = "%s=%s";
inline constexpr std::string_view CSFMTINT = "%s=%d";

// ---------------------------------------------------------------------------------------------
// Look-ups.

// The service's name, or "" for flags without one (including values outside the enumeration).
std::string GetSocketFlagStr(TSocketFlag ASocketFlag);

// Command name to enumerator. Only ASCII letters are compared without case and nothing is
// trimmed, so a padded or unknown name (and "") gives the service's "none" command.
TControlCmd StrToControlCommand(std::string_view ACommand);
TSQLCmd StrToSQLCommand(std::string_view ACommand);
TUploadCmd StrToUploadCommand(std::string_view ACommand);
TDownloadCmd StrToDownloadCommand(std::string_view ACommand);

// The name sent on the "Command" line; "" for a value outside the enumeration, so a corrupt
// value can never index past the table.
std::string_view CommandName(TUploadCmd ACommand);
std::string_view CommandName(TDownloadCmd ACommand);

} // namespace ostrell
