#include "cli/TrustPrompt.h"

#include "cli/ProgressView.h"
#include "cli/ServerSession.h"
#include "platform/Convert.h"
#include "platform/LocalDirs.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <stop_token>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ostrell::cli {

namespace {

std::atomic<bool> GAsking{false};

// Marks the terminal as the question's while it lives.
class TAskingMark {
public:
  TAskingMark() { GAsking.store(true); }
  ~TAskingMark() { GAsking.store(false); }
  TAskingMark(const TAskingMark&) = delete;
  TAskingMark& operator=(const TAskingMark&) = delete;
};

// One line typed at ATty, without its line end; nothing when the input ends first or AWake
// becomes readable (a signal came).
std::optional<std::string> ReadAnswer(int ATty, int AWake) {
  std::string line;
  for (;;) {
    pollfd watched[] = {{ATty, POLLIN, 0}, {AWake, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (watched[1].revents != 0) {
      return std::nullopt;
    }
    char c = 0;
    const ssize_t got = ::read(ATty, &c, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return std::nullopt;
    }
    if (c == '\n') {
      return line;
    }
    line.push_back(c);
  }
}

} // namespace

TFirstUse FirstUseOf(const TCliOptions& AOptions) {
  TFirstUse firstUse;
  // A CA file or a pinned key alone decides: nothing is recorded, nothing asked.
  if (!AOptions.CaFile.empty() || !AOptions.PinSha256.empty()) {
    return firstUse;
  }
  firstUse.KnownServersFile = DefaultKnownServersFile();
  firstUse.AcceptNew = AOptions.AcceptNew;
  firstUse.Ask = AskAboutServer;
  return firstUse;
}

TFirstUseAnswer AskAboutServer(const TPeerCheck& ACheck) {
  const TUniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.Valid()) {
    return TFirstUseAnswer::CannotAsk;
  }
  const TAskingMark mark;
  // A signal ends the wait for the answer on whichever thread asks.
  const TUniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    return TFirstUseAnswer::CannotAsk;
  }
  const std::stop_callback onInterrupt(InterruptToken(), [&wake] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake.Get(), &one, sizeof one);
  });
  // "\r" and the erase: a progress line may stand where the question starts.
  WriteAll(tty.Get(), "\r\033[KThe authenticity of server " + PrintableLine(ACheck.Server) +
                          " cannot be established: its certificate is not trusted (" +
                          PrintableLine(ACheck.Reason) + ").\nThe server's key is " +
                          ACheck.Digest + ".\nRecord this key in " + PrintableLine(ACheck.File) +
                          " and connect (yes/no)? ");
  for (;;) {
    const std::optional<std::string> answer = ReadAnswer(tty.Get(), wake.Get());
    if (!answer) {
      WriteAll(tty.Get(), "\n");
      return TFirstUseAnswer::Decline;
    }
    const std::string word = LowerAscii(Trim(*answer));
    if (word == "yes") {
      return TFirstUseAnswer::Accept;
    }
    if (word == "no") {
      return TFirstUseAnswer::Decline;
    }
    WriteAll(tty.Get(), "Please type \"yes\" or \"no\": ");
  }
}

bool Asking() {
  return GAsking.load();
}

} // namespace ostrell::cli
