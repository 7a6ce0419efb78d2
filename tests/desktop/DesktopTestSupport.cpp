/*
 * Implements what the desktop tests put around a window: prompts answered from a script, a
 * transfer queue that writes down its calls instead of transferring, and the real server as a
 * child process. A prompt records the question first and then takes the front of its answer queue;
 * an empty queue fails the running test and gives the answer that changes nothing. The server
 * needs an account before anyone can log in, so the constructor runs the server program once to
 * add the user and then again to serve.
 */
#include "desktop/DesktopTestSupport.h"

#include "desktop/RemoteSession.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>

namespace ostrell::test {

namespace {

// The ids 1 and 2 after "cancel" give "cancel 1 2"; without ids the bare word remains.
std::string Ids(const char* AWord, const std::vector<uint64_t>& AIds) {
  std::ostringstream text;
  text << AWord;
  for (const uint64_t id : AIds) {
    text << ' ' << id;
  }
  return text.str();
}

} // namespace

std::optional<QString> TScriptedPrompts::AskText(QWidget*, const QString&, const QString& ALabel,
                                                 const QString& AText) {
  Asked.push_back(ALabel);
  Initial.push_back(AText);
  if (Texts.empty()) {
    ADD_FAILURE() << "unexpected question: " << ALabel.toStdString();
    return std::nullopt;
  }
  // The entry is read in full before pop_front() destroys it. An entry without a value plays a
  // question the user dismissed, which, unlike an empty queue, is no test failure.
  const bool given = Texts.front().has_value();
  const QString answer = Texts.front().value_or(QString());
  Texts.pop_front();
  return given ? std::optional<QString>(answer) : std::nullopt;
}

std::optional<QString> TScriptedPrompts::AskPassword(QWidget*, const QString& ALabel) {
  Asked.push_back(ALabel);
  if (Passwords.empty()) {
    ADD_FAILURE() << "unexpected password question: " << ALabel.toStdString();
    return std::nullopt;
  }
  const std::optional<QString> answer = Passwords.front();
  Passwords.pop_front();
  return answer;
}

bool TScriptedPrompts::AcceptServerKey(QWidget*, const TPeerCheck& ACheck) {
  KeysAsked.push_back(ACheck);
  if (KeyAnswers.empty()) {
    ADD_FAILURE() << "unexpected question about the key of " << ACheck.Server;
    return false;
  }
  const bool answer = KeyAnswers.front();
  KeyAnswers.pop_front();
  return answer;
}

bool TScriptedPrompts::Confirm(QWidget*, const QString&, const QString& AText) {
  Asked.push_back(AText);
  if (Confirms.empty()) {
    ADD_FAILURE() << "unexpected confirmation: " << AText.toStdString();
    return false;
  }
  const bool answer = Confirms.front();
  Confirms.pop_front();
  return answer;
}

TOverwriteAnswer TScriptedPrompts::AskOverwrite(QWidget*, const TTransferRequest& AItem) {
  OverwriteAsked.push_back(AItem);
  // The function, when set, decides alone and leaves the Overwrites queue untouched.
  if (OverwriteBy) {
    return OverwriteBy(AItem);
  }
  if (Overwrites.empty()) {
    ADD_FAILURE() << "unexpected overwrite question for " << AItem.Target;
    return TOverwriteAnswer::Cancel;
  }
  const TOverwriteAnswer answer = Overwrites.front();
  Overwrites.pop_front();
  return answer;
}

void TRecordingTransfers::LoggedIn(const TTransferSettings& AParams) {
  Logins.push_back(AParams.UserName + "@" + AParams.Server + ":" + std::to_string(AParams.Port));
}

void TRecordingTransfers::Submit(const std::vector<TTransferRequest>& AItems, TRemoteSession&,
                                 std::shared_ptr<TOverwriteChoice> AChoice) {
  // Appends, so the items of several calls add up until the test clears the vector.
  Submitted.insert(Submitted.end(), AItems.begin(), AItems.end());
  LastChoice = std::move(AChoice);
}

void TRecordingTransfers::Snapshot(std::vector<TTransferRow>& ARows,
                                   TTransferTotals& ATotals) const {
  ARows = Rows;
  ATotals = Totals;
}

void TRecordingTransfers::Cancel(const std::vector<uint64_t>& AIds) {
  Commands.push_back(Ids("cancel", AIds));
}

void TRecordingTransfers::Retry(const std::vector<uint64_t>& AIds) {
  Commands.push_back(Ids("retry", AIds));
}

void TRecordingTransfers::Remove(const std::vector<uint64_t>& AIds) {
  Commands.push_back(Ids("remove", AIds));
}

void TRecordingTransfers::CancelAll() {
  Commands.push_back("cancel all");
}

bool TRecordingTransfers::CancelAllAndWait(int AMilliseconds) {
  Commands.push_back("cancel all and wait " + std::to_string(AMilliseconds));
  // Nothing is waited for. On success the running count alone drops to 0, so a later Snapshot()
  // still shows the rows the test set.
  if (StopsInTime) {
    Totals.Running = 0;
  }
  return StopsInTime;
}

const std::string TServerProcess::CUser = "desk";
const std::string TServerProcess::CPassword = "pass word 1";

TServerProcess::TServerProcess(std::vector<std::string> AExtra) : FExtra(std::move(AExtra)) {
  const std::filesystem::path dir = FDir.Path();
  std::filesystem::create_directories(dir / "root");
  // The password reaches the --add-user run through this file and does not appear among its
  // arguments.
  WriteFile(dir / "password", CPassword + "\n");
  TChildProcess addUser(OSTRELL_SERVER_PATH,
                        {"--add-user", CUser, "--users", (dir / "users").string()}, {},
                        dir / "add.out", dir / "add.err", dir / "password");
  // Leaves the port at 0, so Started() is false; that is how a test learns of the failure.
  if (!addUser.Started() || addUser.Wait(30000).ExitCode != 0) {
    return;
  }
  // With port 0 the system picks a free one, which Start() reads from the server's output.
  Start("127.0.0.1:0");
}

bool TServerProcess::Start(const std::string& AListen) {
  const std::filesystem::path dir = FDir.Path();
  std::vector<std::string> args = {
      "--root", (dir / "root").string(), "--users", (dir / "users").string(), "--listen", AListen};
  args.insert(args.end(), FExtra.begin(), FExtra.end());
  // Each start writes its own output: the first line of this one says where it listens.
  const std::string run = std::to_string(FStarts++);
  FServer = std::make_unique<TChildProcess>(OSTRELL_SERVER_PATH, args, std::vector<std::string>{},
                                            dir / ("server" + run + ".out"),
                                            dir / ("server" + run + ".err"));
  const std::optional<std::string> line = FServer->FirstLine(30000);
  if (!line || line->rfind("listening on ", 0) != 0) {
    return false;
  }
  FPort = std::stoi(line->substr(line->rfind(':') + 1));
  // Both lines go out together.
  const std::string out = FServer->OutSoFar();
  const std::string tls = "listening with TLS on ";
  if (const size_t at = out.find(tls); at != std::string::npos) {
    // Cut at the line's end, so that the last colon is this line's own. Without a line end,
    // substr() takes all that is left.
    const std::string rest = out.substr(at, out.find('\n', at) - at);
    FTlsPort = std::stoi(rest.substr(rest.rfind(':') + 1));
  }
  return true;
}

bool TServerProcess::Restart() {
  Kill();
  // Kill() leaves FPort as it was, which is what makes the same port possible; 0 means there was
  // no first start to repeat.
  return FPort != 0 && Start("127.0.0.1:" + std::to_string(FPort));
}

TServerProcess::~TServerProcess() {
  if (FServer) {
    FServer->Signal(SIGTERM);
    FServer->Wait(30000);
  }
}

void TServerProcess::Kill() {
  if (FServer) {
    FServer->Signal(SIGKILL);
    FServer->Wait(30000);
    // With the pointer gone, a further Kill() or Signal() and the destructor do nothing.
    FServer.reset();
  }
}

void TServerProcess::Signal(int ASignal) {
  if (FServer) {
    FServer->Signal(ASignal);
  }
}

std::map<std::string, std::string> TreeContents(const std::filesystem::path& ARoot) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ARoot)) {
    // Relative keys such as "docs/a.txt" let trees in different places be compared.
    const std::string path = std::filesystem::relative(entry.path(), ARoot).string();
    contents[path] = entry.is_directory() ? "<dir>" : ReadFile(entry.path());
  }
  return contents;
}

std::string TServerProcess::Errors() const {
  std::string errors;
  for (int run = 0; run < FStarts; ++run) {
    errors += ReadFile(FDir.Path() / ("server" + std::to_string(run) + ".err"));
  }
  return errors;
}

} // namespace ostrell::test
