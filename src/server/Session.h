#pragma once

// One client connection of the upload or the download service, from its service flag byte
// to its end.
//
// Protocol choices where the client leaves the server free:
// - "Active" is answered with 0 before a login too: the client probes with it before it
//   logs in. Every other known command before a login gets code 8.
// - A command that is not in the table of the connection's service gets code 1, logged in
//   or not ("Upload" on the download service is unknown there).
// - "Data" packets are never answered (the client reads no answer to them). Outside an open
//   upload, or before a login, their payload is dropped; the "Eof" that follows tells.
// - "Upload" marks the file until "Eof" (whatever its result), the next "Upload" or the end
//   of the connection. A marked file is refused with 0x02000005 to the "Download", "Upload"
//   and "DeleteFile" of every other session.
// - "Eof" without an open upload gets 0x02000006 (CINOTOPENFILE); when a write to the file
//   failed, 0x02000008 with the write's error.
// - "Download" with "PacketSize" 0 sends packets of 8192 bytes, the protocol's default;
//   sizes above 16 MiB get code 6. Both answers and all data packets leave before the next
//   request is read; a file that shrinks meanwhile ends the connection, as the announced
//   byte count can no longer be kept.
// - "DeleteFile" refuses the whole request with code 6 when one "Item" name is refused;
//   otherwise it deletes every file it can and answers with the code of the first failure.
// - "CreateDir" and "DeleteDir": "DirName" is a path below "ParentDir"; only its last
//   component is created or removed, the others must exist.

#include "platform/NameValue.h"
#include "protocol/DefineUnit.h"
#include "server/RootDir.h"
#include "server/SocketIO.h"
#include "server/UniqueFd.h"
#include "server/UploadMarks.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrell::server {

class TLog;
class TUsers;

// Packets beyond these sizes end the connection before their bytes are read.
inline constexpr uint32_t CMaxHeaderLength = 64 * 1024;
inline constexpr uint32_t CMaxPayloadLength = 16 * 1024 * 1024;
inline constexpr uint32_t CDefaultPacketSize = 8192;

// What every session shares; owned by the server, alive longer than any session.
struct TSessionContext {
  const TRootDir& Root;
  const TUsers& Users;
  TUploadMarks& Marks;
  TLog& Log;
};

class TSession {
public:
  TSession(int AFd, int AId, const TSessionContext& AContext);

  // Serves the connection until it ends; returns why it ended. The descriptor stays open.
  std::string Run();

private:
  struct TReply {
    uint32_t Code = CISUCCESSCODE;
    std::string Message;
    TStrings Lines;
  };
  struct TUpload {
    TUniqueFd Fd;
    TUploadMarks::TMark Mark;
    uint64_t Received = 0;
    std::string WriteError;
  };

  static TReply Failed(const TFailure& AFailure) { return {AFailure.Code, AFailure.Message, {}}; }

  bool ReadPacket(uint32_t& APayloadLength);
  bool Dispatch(uint32_t APayloadLength);
  bool Answer(std::string_view ACommand, const TReply& AReply);
  void LogRequest(std::string_view ACommand, uint32_t ACode, std::string_view AText);
  std::string_view Value(std::string_view AKey) const;

  TReply Login();
  TReply Listing(bool ADirectories);
  TReply MakeOrRemoveDir(bool ACreate);
  TReply DeleteFile();
  TReply Upload();
  void Data(uint32_t APayloadLength);
  TReply Eof();
  bool Download();

  int FFd;
  int FId;
  TSessionContext FContext;
  TSocketReader FReader;
  TSocketFlag FService = sfNone;
  bool FLoggedIn = false;
  std::string FUser;
  std::string FHeader;
  std::optional<TUpload> FUpload;
  uint64_t FDroppedBytes = 0;
  std::string FEndReason;
};

} // namespace ostrell::server
