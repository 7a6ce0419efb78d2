#pragma once

#include "ostrell/net/ThreadClientSocket.h"
#include "ostrell/platform/NameValue.h"
#include "ostrell/protocol/DefineUnit.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell {

// The session commands a service client sends. The names are the same in every service,
// but each service numbers them in its own table, so each client fills this from its table.
struct TServiceCommands {
  std::string_view Login;
  std::string_view Active;
  std::string_view Dir;
  std::string_view FileList;
};

// The session layer of a service client: connect with the service's flag, log in, probe the
// session, reconnect and log in again, list directories and files. The download and the
// upload client are twins that differ only in their flag and their command table, so the
// layer is written once, here, and each of them adds its own requests.
//
// The password of the last successful Login stays in memory so that ReconnectAndLogin can
// log in again after a dropped connection; it goes nowhere else.
// When a session is asked whether it is alive ("Active") before a request that repairs it.
enum class TProbePolicy : uint8_t {
  // Before every such request, and before the login of a connection that stands: the
  // documented sequence, and the default.
  BeforeEveryRequest,
  // Only when the connection has been quiet for CIQuietProbeMS: one that answered a moment
  // ago is taken as alive. A listing sent on a connection so taken that finds it dead before
  // a byte of its answer came is sent once more on a new connection, logged in again;
  // nothing else is sent twice here (a job tries a kept session's file again itself).
  WhenQuiet
};

// Well below any server's idle time-out: a connection that answered this recently is open.
inline constexpr uint32_t CIQuietProbeMS = 10000;

// How many requests of a batch are in flight at once on one session, and how many bytes
// they take at most: far below what a server's receive buffer holds, so that a server busy
// writing a long answer never finds this client blocked sending to it.
inline constexpr size_t CIRequestWindow = 32;
inline constexpr size_t CIRequestWindowBytes = 32 * 1024;

// One request of a batch (TServiceSocket::SendBatch) and, once it ran, its answer.
struct TBatchRequest {
  std::string_view Command;
  TStrings Lines;
  // Set by the batch: whether an answer came, and when it did, what it said (Failure's kind
  // None: granted; Refused and the server's code: not) and its lines.
  bool Answered = false;
  TFailure Failure;
  TStrings Response;
  // Answered, but with more than the batch could still hold: read past, not kept. Ask it
  // again on its own.
  bool TooLong = false;
};

// One listing of a batch (TServiceSocket::ListAll).
struct TListing {
  enum class TKind : uint8_t {
    Dirs,     // as Dir
    Files,    // as FileList
    FileItems // as FileItems
  };
  TKind Kind = TKind::Dirs;
  std::string Dir;
  // Set by ListAll: true with the entries when the server listed the directory.
  bool Ok = false;
  TFailure Failure;
  TStrings Entries;
  // Listed, but longer than the batch could still hold (see TBatchRequest): ask it alone.
  bool TooLong = false;
};

// What the answers of one batch of listings may hold in all. A listing that would take more
// is read past and asked again alone, with the limit of a single listing
// (CIMaxListingHeader): a server that answers every request of a window with the longest
// listing it may send cannot multiply the client's memory by the window.
inline constexpr size_t CIBatchHoldBytes = 64 * 1024 * 1024;

class TServiceSocket : public TThreadClientSocket {
public:
  ~TServiceSocket() override = default;

  // Stores the server as Host and Port, then opens the connection and sends the flag.
  bool Connect(std::string_view ASvr, int32_t APort);
  void Disconnect();
  // Repairs the connection first (Reconnect), then logs in with the MD5 of the password.
  bool Login(std::string_view AUser, std::string_view APassword);
  // Login without waiting for its answer: the first request after it goes out at once, and
  // its read takes the login's answer first (see SendGate). A refused login fails that
  // read as Login fails, with LoginRefused, and closes the connection; FailedAtGate then
  // tells it from a failure of the request itself. Kept for ReconnectAndLogin as Login
  // keeps them, the user and the password.
  bool LoginAhead(std::string_view AUser, std::string_view APassword);
  // Asks the server whether the session is alive; any failure counts as "no".
  bool CheckActive();
  // Keeps a live connection, replaces a dead one. No login.
  bool Reconnect();
  // Keeps a live session; a replaced connection logs in again with User and Password, unless
  // the last answer read was the refusal of a login sent ahead (LoginAhead) with them.
  bool ReconnectAndLogin();
  // On success ADirectory holds the directory entries; on failure it is left as it was.
  bool Dir(std::string_view AParentDir, TStrings& ADirectory);
  // On success AFiles holds the file entries, each "name=value" where the server joined
  // the two parts with 0x01; on failure it is left as it was.
  bool FileList(std::string_view ADirName, TStrings& AFiles);
  // The same entries as the server sent them, name and details still joined by 0x01, for a
  // caller that shows names which hold 0x01 themselves (it splits at the last 0x01 before
  // the details).
  bool FileItems(std::string_view ADirName, TStrings& AItems);

  // Many requests on this session without waiting for each answer: up to CIRequestWindow
  // of them leave before the first answer is read, and the server answers in the order it
  // was asked. Runs on the calling thread; the session is repaired first as for any request.
  // True when every request was answered (each says how); false when the session failed on
  // the way: the requests it left unanswered carry that failure and Answered false.
  //
  // With AResendable (requests that change nothing on the server), a connection that the
  // server closed before a byte of an answer arrived is replaced once, logged in again,
  // and the unanswered requests go once more, one at a time from then on: a server that
  // closes on a pipelined request may take them singly. No request goes twice once a byte
  // of its answer has come.
  //
  // The answers kept hold at most AHoldBytes header bytes in all; one that would take more
  // is read past (TooLong), and the batch goes on.
  bool SendBatch(std::vector<TBatchRequest>& ABatch, bool AResendable,
                 size_t AHoldBytes = SIZE_MAX);
  // Listings as a batch (they change nothing, so they may go again as above). On success
  // each listing's Ok says whether the server listed it. A batch of one holds a listing of
  // up to CIMaxListingHeader, a longer batch CIBatchHoldBytes in all (see TooLong).
  bool ListAll(std::vector<TListing>& AListings);
  // Set once a batch had to be sent again one request at a time; every later batch on this
  // object then goes one request at a time.
  bool PipelineFellBack() const { return FPipelineFellBack; }

  // A request was sent ahead (see the derived clients) and its answer is still to be read;
  // bytes waiting on the connection are that answer's, so such a session is not Clean.
  bool HasAhead() const { return !FAhead.empty(); }

  // The texts of the file-service result codes; every other code goes to the base, which
  // alone records it in LastErrorCode.
  std::string GetErrorCodeString(uint32_t AErrorCode) override;

  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }

  // Whether Dir, FileList and the requests of the derived clients repair the session
  // (ReconnectAndLogin) before they send; on by default. A caller that probes the session
  // itself just before (on another thread, say, so that a silent server cannot hold up its
  // own) turns it off, and each request then costs one exchange, not two.
  void SetRepairBeforeRequests(bool AValue) { FRepairBeforeRequests = AValue; }
  bool RepairBeforeRequests() const { return FRepairBeforeRequests; }
  // BeforeEveryRequest by default.
  void SetProbePolicy(TProbePolicy AValue) { FProbePolicy = AValue; }
  TProbePolicy ProbePolicy() const { return FProbePolicy; }

protected:
  TServiceSocket(TSocketFlag AFlag, const TServiceCommands& ACommands);
  // ReconnectAndLogin when RepairBeforeRequests is on; true otherwise.
  bool PrepareRequest();
  // Sends a request now whose answer a later call for the same request reads
  // (SendOrTakeAhead); one request at a time may be ahead.
  bool SendAhead(std::string_view ACommand, const TStrings& ARequest);
  // Sends the request, or, when the very same one was sent ahead, takes that one: either way
  // its answer is next on the connection. A different request sent ahead ends the
  // connection (its answer would pass for this one's), and the request fails on it.
  bool SendOrTakeAhead(std::string_view ACommand, const TStrings& ARequest);

private:
  // Probes an open connection and drops it when the probe fails; true when it stays open.
  // Under WhenQuiet a connection that answered a moment ago is kept unasked.
  bool KeepLiveConnection();
  // Open and answered within CIQuietProbeMS, under WhenQuiet.
  bool AnsweredLately();
  // One listing request; on success the "Item" values of the response replace AOut's
  // content, with the first 0x01 of each turned into "=" when AJoinFirstSeparator is set.
  bool List(std::string_view ACommand, std::string_view ARequestLine, TStrings& AOut,
            bool AJoinFirstSeparator);
  // Sends and reads ABatch from AFirst on, AWindow requests in flight at most; returns the
  // index of the first request left unanswered (ABatch.size() when none is), and in
  // AReceivedBefore what the connection had received when that answer's read began.
  size_t RunBatch(std::vector<TBatchRequest>& ABatch, size_t AFirst, size_t AWindow,
                  size_t AHoldBytes, uint64_t& AReceivedBefore);

  const TSocketFlag FFlag;
  const TServiceCommands FCommands;
  std::string FUser;
  std::string FPassword;
  bool FRepairBeforeRequests = true;
  TProbePolicy FProbePolicy = TProbePolicy::BeforeEveryRequest;
  bool FProbeSkipped = false; // the last repair kept the connection without asking it
  bool FPipelineFellBack = false;
  std::string FAhead; // the command and lines of the request sent ahead; empty when none
};

} // namespace ostrell
