#pragma once

#include "ostrell/net/ThreadClientSocket.h"
#include "ostrell/platform/NameValue.h"
#include "ostrell/protocol/DefineUnit.h"

#include <cstdint>
#include <string>
#include <string_view>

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

class TServiceSocket : public TThreadClientSocket {
public:
  ~TServiceSocket() override = default;

  // Stores the server as Host and Port, then opens the connection and sends the flag.
  bool Connect(std::string_view ASvr, int32_t APort);
  void Disconnect();
  // Repairs the connection first (Reconnect), then logs in with the MD5 of the password.
  bool Login(std::string_view AUser, std::string_view APassword);
  // Asks the server whether the session is alive; any failure counts as "no".
  bool CheckActive();
  // Keeps a live connection, replaces a dead one. No login.
  bool Reconnect();
  // Keeps a live session; a replaced connection logs in again with User and Password.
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

  const TSocketFlag FFlag;
  const TServiceCommands FCommands;
  std::string FUser;
  std::string FPassword;
  bool FRepairBeforeRequests = true;
  TProbePolicy FProbePolicy = TProbePolicy::BeforeEveryRequest;
  bool FProbeSkipped = false; // the last repair kept the connection without asking it
};

} // namespace ostrell
