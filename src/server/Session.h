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
// - "Upload" of NAME writes into the user's hidden partial of NAME (Partials.h) and answers
//   "FileSize" with the partial's length, 0 when there is none: a new version of an
//   existing file is sent whole, an interrupted upload continues. NAME itself is not touched
//   before "Eof"; it stays downloadable and deletable meanwhile.
// - "Upload" marks NAME until "Eof" (whatever its result), the next "Upload" or the end of
//   the connection. Another "Upload" of a marked name, from any session, gets 0x02000005.
// - "Eof" with the partial's size renames the partial over NAME in one step (with --fsync,
//   after flushing the file, and the directory after the rename). Another size gets
//   0x02000008: a shorter partial is kept for the next attempt, a longer one can never
//   become that file and is removed. "Eof" without an open upload gets 0x02000006; after a
//   failed write, 0x02000008 with the write's error. An upload that ends without "Eof"
//   keeps its partial for a resume, unless it is empty.
// - "DeleteFile" of NAME also removes the user's own partial of NAME (unless an upload is
//   writing it), so a user can start a file over; it refuses the whole request with code 6
//   when one "Item" name is refused; otherwise it deletes every file it can and answers
//   with the code of the first failure.
// - "Download" with "PacketSize" 0 sends packets of 8192 bytes, the protocol's default;
//   sizes above 16 MiB get code 6. Both answers and all data packets leave before the next
//   request is read; a file that shrinks meanwhile ends the connection, as the announced
//   byte count can no longer be kept.
// - "CreateDir" and "DeleteDir": "DirName" is a path below "ParentDir"; only its last
//   component is created or removed, the others must exist. A directory that holds only
//   partials no upload is writing is removed with them, whoever's they are: every user may
//   remove what any user made, and a partial is no more protected than a finished file (the
//   log says how many went).
// - A refused "Login" is answered after the login fail delay; the third refused login on a
//   connection ends it after its answer. An address locked out by the login guard gets the
//   refusal whatever the password.
// - Deadlines: a packet must be complete within the idle time-out of its first byte, the
//   next packet must start within the idle time-out, and a connection must log in within
//   the login time-out of its start. An open upload must get a payload byte within the idle
//   time-out of its last one (or of its "Upload"): other requests and empty "Data" packets
//   do not keep it open. A send ends the connection once the peer has acknowledged no byte
//   for the idle time-out (SocketIO.h). A logged-in session whose account is removed or whose
//   line changes (a reload of the users file with a new password, even the same one again, or
//   a new home) ends at its next request.
// - An account with a home (Users.h) sees only that directory, as the root of all its names;
//   the home is made at its first login. A home that cannot be opened (a symbolic link, a
//   file) refuses the login with code 4.
// - A login is checked through the login guard's waits (LoginGuard.h): one at a time per
//   address, slow ones a few at a time over all. A login that passed before, under the same
//   line, is let in at once (TUsers::Remembered).

#include "ostrell/platform/Clock.h"
#include "ostrell/platform/NameValue.h"
#include "ostrell/protocol/DefineUnit.h"
#include "server/Log.h"
#include "server/LoginGuard.h"
#include "server/Partials.h"
#include "server/RootDir.h"
#include "server/SocketIO.h"
#include "server/UniqueFd.h"
#include "server/UploadMarks.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrell::server {

class TAdmission;

class TStopSignal;
class TUserStore;
class TUsers;

// Packets beyond these sizes end the connection before their bytes are read. A header
// holds every name of a "DeleteFile", so it may be large.
inline constexpr uint32_t CMaxHeaderLength = 1024 * 1024;
inline constexpr uint32_t CMaxPayloadLength = 16 * 1024 * 1024;
inline constexpr uint32_t CDefaultPacketSize = CIFallbackPacketSize;

struct TSessionSettings {
  int IdleTimeoutMS = 120000;
  int LoginTimeoutMS = 10000;
  int LoginFailDelayMS = 1000;
  int MaxRefusedLogins = 3;
  bool Fsync = false;
};

// What every session shares; owned by the server, alive longer than any session.
struct TSessionContext {
  const TRootDir& Root;
  const TUserStore& Users;
  TUploadMarks& Marks;
  TLoginGuard& Guard;
  TLog& Log;
  // Raised when the connection must end from outside (the server stops, a newer connection
  // takes its place), with the reason.
  const TStopSignal& Stop;
  TSessionSettings Settings;
  // The places of the server's connections, where the session logs in and out. May be null:
  // then every correct login is taken.
  TAdmission* Admission = nullptr;
  // The clock of every deadline and duration.
  std::function<TClock::time_point()> Now = TClock::now;
  // Where the lines of a session that has not logged in go. May be null: then they go to Log.
  TQuietLog* Quiet = nullptr;
  // How a connection's bytes travel: a new stream per connection, opened (its handshake)
  // before the first byte of the protocol. Null: plain TCP.
  std::function<std::unique_ptr<IByteStream>()> NewStream;
};

class TSession {
public:
  // APeer: the client's address without the port, the key of the login guard.
  TSession(int AFd, int AId, std::string APeer, const TSessionContext& AContext);
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // Serves the connection until it ends; returns why it ended. The descriptor stays open.
  std::string Run();
  // Whether it was ever logged in: if not, its end is the quiet log's to tell.
  bool EverLoggedIn() const { return FEverLoggedIn; }
  // The bytes the peer sent that the session's lines have not used up (TQuietLog).
  int64_t LogBudget() const;
  // "#ID ADDRESS USER" (USER "-" while not logged in): how the log names the connection.
  std::string Who() const;

private:
  struct TReply {
    TReply() = default;
    TReply(uint32_t ACode, std::string AMessage, TStrings ALines = {})
        : Code(ACode), Message(std::move(AMessage)), Lines(std::move(ALines)) {}
    // A success that the log says more of.
    static TReply Noted(std::string ANote) {
      TReply reply;
      reply.Note = std::move(ANote);
      return reply;
    }

    uint32_t Code = CISUCCESSCODE;
    std::string Message;
    TStrings Lines;
    std::string Note; // for the log only, where there is no Message
  };
  struct TUpload {
    TPartialUpload Partial;
    std::string Path; // directory and name as the client gave them, for the log
    TUploadMarks::TMark Mark;
    int64_t Received = 0;
    std::string WriteError;
    TClock::time_point Start;
    TClock::time_point LastPayload; // the last payload byte, or the start
  };

  static TReply Failed(const TRefusal& ARefusal) { return {ARefusal.Code, ARefusal.Message, {}}; }

  // The deadline of the next read: AIdleDeadline, or the login's or, when AUploadWaits, the
  // open upload's if that comes first.
  void ArmDeadline(TClock::time_point AIdleDeadline, bool AInPacket, bool AUploadWaits);
  TClock::time_point UploadDeadline() const;
  std::string UploadStalled() const;
  bool ReadFailed();
  bool ReadPacket(uint32_t& APayloadLength);
  bool Dispatch(uint32_t APayloadLength);
  bool AccountStillValid();
  bool Answer(std::string_view ACommand, const TReply& AReply, TLogLevel ALevel = TLogLevel::Debug);
  void SendFailed(const std::string& AWhy);
  // "#ID ADDRESS USER", what every line about the connection starts with; "-" for no user.
  std::string Who(std::string_view AUser) const;
  void LogRequest(std::string_view ACommand, uint32_t ACode, std::string_view AText,
                  TLogLevel ALevel);
  bool QuietLine(const std::string& AText);
  void LogTransfer(std::string_view AService, std::string_view AResult, int64_t ABytes,
                   TClock::time_point AStart, std::string_view APath);
  std::string_view Value(std::string_view AKey) const;

  bool Login();
  enum class TVerdict { Right, Wrong, LockedOut, Ended };
  // Whether the login is right, through the waits of the login guard; Ended with FEndReason.
  // AUsers and AGeneration: the accounts it was checked against.
  TVerdict CheckLogin(std::string_view AUser, std::string_view ADigest,
                      std::shared_ptr<const TUsers>& AUsers, uint64_t& AGeneration,
                      bool& ALockStarted);
  bool Waited(TLoginGuard::TWait AWait);
  bool WaitForTurn(TClock::time_point ADeadline);
  bool LoggedIn(std::string_view AUser, std::shared_ptr<const TUsers> AUsers, uint64_t AGeneration);
  void LogOut();
  // What the session's names are relative to: the account's home, or the server's root.
  const TRootDir& Root() const;
  TReply Listing(bool ADirectories);
  TReply MakeOrRemoveDir(bool ACreate);
  TReply DeleteFile();
  TReply Upload();
  void Data(uint32_t APayloadLength);
  TReply Eof();
  // What became of an upload that ended.
  enum class TUploadResult {
    Complete,  // in place
    Discarded, // its partial went: it could never become the announced file
    Kept,      // its partial stays for the next upload to continue
    Failed,    // in place, but not known to be on disk
    BrokenOff  // ended without an "Eof"; its partial stays for the next upload
  };
  // How an "Eof" ends its upload: the answer, and the result with its words for the log.
  struct TEnding {
    TReply Reply;
    TUploadResult Result = TUploadResult::Kept;
    std::string Note;
  };
  TEnding FinishUpload(TUpload& AUpload) const;
  // The open upload, out of the session: whoever ends it owns it until it is closed.
  TUpload TakeUpload();
  void CloseUpload(TUpload AUpload, TUploadResult AResult, std::string_view ANote);
  bool Download();

  int FId;
  std::string FPeer;
  TSessionContext FContext;
  int FFd;
  std::unique_ptr<IByteStream> FStream; // before the reader and the writer, which use it
  TSocketReader FReader;
  TSocketWriter FWriter;
  TSocketFlag FService = sfNone;
  TClock::time_point FLoginDeadline;
  enum class TDeadline { Idle, Login, Upload };
  TDeadline FDeadline = TDeadline::Idle; // the one the reader waits for
  bool FInPacket = false;
  TClock::time_point FPacketDeadline{};
  bool FLoggedIn = false;
  bool FEverLoggedIn = false;
  std::string FUser;
  std::shared_ptr<const TUsers> FLoginUsers; // the accounts of the login, or of the last look
  std::string FCheckNote;                    // how the last right login was checked, for the log
  std::unique_ptr<TRootDir> FHome;           // the account's home; null: the shared root
  uint64_t FUsersGeneration = 0;
  int FRefusedLogins = 0;
  int64_t FLogSpent = 0; // of the bytes received, what the lines before a login cost
  std::string FHeader;
  std::optional<TUpload> FUpload;
  uint64_t FDroppedBytes = 0;
  std::string FEndReason;
};

} // namespace ostrell::server
