/*
 * Runs one command on server paths over a single logged-in session and turns the answers into
 * text, JSON and an exit status. Run takes over the session it is given or opens one, then hands
 * the words one by one to One, which sends the request itself or leaves it to List or Remove. A
 * failure passes through PathFailed and Failed, which write its line and return the status that
 * ends the loop. An interrupt is looked for after each path and wins over that path's own result.
 * Listings go to buffered stdout, which is checked once at the end; ListingLines and ListingJson
 * need no session.
 */
#include "cli/PathCommands.h"

#include "cli/ExitStatus.h"
#include "cli/JsonText.h"
#include "cli/ListingText.h"
#include "cli/Outcome.h"
#include "cli/ProgressView.h"
#include "cli/RemotePaths.h"
#include "cli/ServerSession.h"
#include "ostrell/jobs/RemoteTree.h"
#include "ostrell/jobs/TreeExpansion.h"
#include "ostrell/services/UploadSocket.h"
#include "platform/Convert.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace ostrell::cli {

namespace {

// Compares names byte by byte, so "Z" comes before "a", and folders mix with files. Entries with
// equal names may come out in either order.
void Sort(std::vector<TListEntry>& AEntries) {
  std::sort(AEntries.begin(), AEntries.end(),
            [](const TListEntry& A, const TListEntry& B) { return A.Name < B.Name; });
}

// Joins the two answers into one list, folders first; the order does not matter to the callers
// that print, as ListingLines and ListingJson sort again.
std::vector<TListEntry> EntriesOf(const TStrings& ADirs, const TStrings& AFiles) {
  std::vector<TListEntry> entries;
  entries.reserve(ADirs.size() + AFiles.size());
  for (const std::string& name : ADirs) {
    entries.push_back({name, true, -1});
  }
  for (const std::string& entry : AFiles) {
    TListEntry file;
    SplitFileListEntry(entry, file.Name, file.Size);
    entries.push_back(std::move(file));
  }
  return entries;
}

// Asks "QUESTION [y/N] " on the terminal; true only for an answer that starts with y.
bool Confirm(const std::string& AQuestion) {
  // The terminal is opened by name, so question and answer pass it by even when the standard
  // streams are redirected. Without one the answer is no.
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) {
    return false;
  }
  const std::string question = AQuestion + " [y/N] ";
  [[maybe_unused]] const ssize_t written = ::write(tty, question.data(), question.size());
  std::string answer;
  char c = 0;
  // One byte at a time, so nothing typed after the line's end is consumed. End of input or a
  // failed read also ends the answer; with nothing read it counts as no.
  while (::read(tty, &c, 1) == 1 && c != '\n') {
    answer.push_back(c);
  }
  ::close(tty);
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// One run of a command. It owns the session but only refers to the options and the password, so
// both must outlive it.
class TPathRun {
public:
  TPathRun(const TCliOptions& AOptions, const std::string& APassword,
           std::unique_ptr<TUploadSocket> AFirst)
      : FOptions(AOptions), FPassword(APassword), FServer(ServerLabel(AOptions)),
        FSocket(std::move(AFirst)) {}

  int Run() {
    // Noted before the socket is made below, because afterwards the pointer no longer tells
    // whether a session was handed in.
    const bool opened = FSocket != nullptr;
    if (!opened) {
      FSocket = std::make_unique<TUploadSocket>();
      Configure(*FSocket, FOptions);
    }
    // Set up before OpenSession, so that the watch already covers the login, and gone before the
    // socket it refers to.
    const TInterruptWatch watch(*FSocket);
    if (!opened) {
      if (const TResult<void> session = OpenSession(*FSocket, FOptions, FPassword); !session) {
        // Asked before the failure is reported: a login that the user broke off ends as cancelled,
        // not as a failed session.
        if (Interrupted()) {
          WriteError("ostrell-cli: " + std::string(CommandName(FOptions.Command)) + " cancelled\n");
          return CExitInterrupted;
        }
        return Failed(SessionReport(session.Failure()));
      }
    }
    int status = CExitDone;
    std::vector<std::string> words = FOptions.Words;
    if (words.empty()) {
      words.emplace_back(); // ls and dirs alone: the root
    }
    for (const std::string& word : words) {
      const std::optional<int> ended = One(word);
      // Comes before the status is looked at: after an interrupt Failed and PathFailed return
      // without a word, and the one "cancelled" line is written here.
      if (Interrupted()) {
        WriteError("ostrell-cli: " + std::string(CommandName(FOptions.Command)) + " cancelled\n");
        return CExitInterrupted;
      }
      // The first path that fails ends the run: a line of the old form "rm DIR NAME" then
      // stops at DIR, which is a folder, and never deletes NAME in the root.
      if (ended && *ended != CExitDone) {
        status = *ended;
        break;
      }
    }
    FSocket->Disconnect();
    // Print does not look at its writes, so a full disk or closed output shows up here: fflush
    // reports what was still buffered, ferror an earlier write. This failure replaces even the
    // status of a failed path.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      WriteError("ostrell-cli: cannot write the listing\n");
      return CExitFailed;
    }
    return status;
  }

private:
  // "ostrell-cli: rm docs/a.txt failed (server HOST:PORT): REASON"
  int Failed(const TFailureReport& AReport, const std::string& APath = {}) {
    // Silent after an interrupt, since the error is then most likely its consequence and Run
    // writes the line for it.
    if (Interrupted()) {
      return CExitInterrupted;
    }
    WriteError(
        RequestFailedLine(std::string(CommandName(FOptions.Command)) + APath, AReport, FServer) +
        "\n");
    return ExitStatusOf(AReport.Failure.Kind);
  }

  // Only a refusal is put down to the path, as in "rm docs/a.txt failed"; any other kind concerns
  // the run as a whole and reads "rm failed".
  int PathFailed(const std::string& APath, const TFailure& AFailure) {
    if (Interrupted()) {
      return CExitInterrupted;
    }
    if (AFailure.Kind != TFailureKind::Refused) {
      return Failed({AFailure, 0, false});
    }
    return Failed({AFailure, 0, false}, " " + TerminalSafe(APath));
  }

  // Carries out the command for one word. Requests use the path RemoteDir makes of it, while most
  // failures name the word as it was typed.
  std::optional<int> One(const std::string& AWord) {
    const std::string path = RemoteDir(AWord);
    const TRemoteSplit split = SplitRemote(path);
    TUploadSocket& socket = *FSocket;
    switch (FOptions.Command) {
    case TCommand::Ls:
      return List(path);
    case TCommand::Dirs: {
      TStrings dirs;
      if (!socket.Dir(path, dirs)) {
        return PathFailed(AWord, socket.LastFailure());
      }
      const bool onTerminal = ::isatty(STDOUT_FILENO) == 1;
      for (const std::string& name : dirs) {
        Print(ListingLine(name, false, onTerminal) + "\n");
      }
      return CExitDone;
    }
    case TCommand::Mkdir:
      // With Parents the whole path goes to MakeRemotePath; without it a single CreateDir names
      // the parent and the last part.
      if (FOptions.Parents) {
        if (const TResult<void> made = MakeRemotePath(socket, path); !made) {
          return PathFailed(AWord, made.Failure());
        }
        return CExitDone;
      }
      if (!socket.CreateDir(split.Parent, split.Name)) {
        return PathFailed(AWord, socket.LastFailure());
      }
      return CExitDone;
    case TCommand::Rmdir:
      // An empty path is the root, which has no parent to delete it from, so it is refused here
      // before any request is sent.
      if (path.empty()) {
        return PathFailed(AWord, {TFailureKind::Refused, "the server's root is not deleted", 0, 0});
      }
      if (!socket.DeleteDir(split.Parent, split.Name)) {
        return PathFailed(AWord, socket.LastFailure());
      }
      return CExitDone;
    case TCommand::Rm:
      return Remove(AWord, path);
    case TCommand::Upload:
    case TCommand::Download:
      break;
    }
    return CExitDone;
  }

  // Writes by length, so a zero byte in a name does not cut the text short. Errors stay in the
  // stream for Run to find.
  void Print(const std::string& AText) { std::fwrite(AText.data(), 1, AText.size(), stdout); }

  // A folder's entries, or the file of that name as its folder lists it.
  int List(const std::string& APath) {
    TUploadSocket& socket = *FSocket;
    // Both halves are asked for in one call. The order counts: below, index 0 is the folders and
    // index 1 the files.
    std::vector<TListing> listings{{TListing::TKind::Dirs, APath, false, {}, {}, false},
                                   {TListing::TKind::Files, APath, false, {}, {}, false}};
    // False means the exchange itself failed; a listing the server would not give is told by its
    // own Ok instead.
    if (!socket.ListAll(listings)) {
      return PathFailed(APath, socket.LastFailure());
    }
    for (TListing& listing : listings) {
      // A listing marked as too long for the joint call is fetched again by its own request, whose
      // result replaces Ok. A failure here ends the command and is not taken as a sign that the
      // path is a file.
      if (listing.TooLong) {
        listing.Ok = listing.Kind == TListing::TKind::Dirs
                         ? socket.Dir(listing.Dir, listing.Entries)
                         : socket.FileList(listing.Dir, listing.Entries);
        if (!listing.Ok) {
          return PathFailed(APath, socket.LastFailure());
        }
      }
    }
    std::vector<TListEntry> entries;
    if (listings[0].Ok && listings[1].Ok) {
      entries = EntriesOf(listings[0].Entries, listings[1].Entries);
    } else {
      // Not a folder: perhaps a file, as ls FILE shows it.
      const TRemoteSplit split = SplitRemote(APath);
      TStrings files;
      // The root has no name to look up in a parent. If this listing fails too, its error is
      // dropped and the first one is reported below.
      if (!APath.empty() && socket.FileList(split.Parent, files)) {
        for (const TListEntry& entry : EntriesOf({}, files)) {
          if (entry.Name == split.Name) {
            entries.push_back(entry);
            // Shown with the path asked for, not just its last part: "docs/a.txt" rather than
            // "a.txt".
            entries.back().Name = APath;
          }
        }
      }
      if (entries.empty()) {
        const TListing& failed = listings[0].Ok ? listings[1] : listings[0];
        return PathFailed(APath, failed.Failure);
      }
    }
    if (FOptions.Json) {
      Print(ListingJson(APath, std::move(entries)) + "\n");
      return CExitDone;
    }
    const bool onTerminal = ::isatty(STDOUT_FILENO) == 1;
    // Sizes are in human units on a terminal even without the option; in a pipe they stay plain
    // bytes unless it is given.
    for (const std::string& line : ListingLines(std::move(entries), FOptions.Long,
                                                FOptions.Human || onTerminal, onTerminal)) {
      Print(line + "\n");
    }
    return CExitDone;
  }

  int Remove(const std::string& AWord, const std::string& APath) {
    TUploadSocket& socket = *FSocket;
    const TRemoteSplit split = SplitRemote(APath);
    if (FOptions.Recursive) {
      if (APath.empty()) {
        return PathFailed(AWord, {TFailureKind::Refused, "the server's root is not deleted", 0, 0});
      }
      // Lets the walk and the deletion ask whether to stop; the failure that follows is then
      // silent in Failed.
      const TTreeStop stop = [] { return Interrupted(); };
      TResult<TRemoteTree> tree = WalkRemoteTree(socket, APath, stop);
      if (tree) {
        // The question is put only when both stdin and stderr are terminals; a script is not held
        // up and the deletion goes ahead.
        if (!FOptions.Force && ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1) {
          // The folder itself is among Dirs, and the question counts only what lies below it: 4
          // entries read as "3 folders".
          const size_t dirs = tree->Dirs.size() - 1;
          const std::string question =
              "delete " + TerminalSafe(APath) + " with " + FormatCount(tree->Files()) +
              (tree->Files() == 1 ? " file (" : " files (") + FormatBytes(tree->Bytes()) +
              ") and " + FormatCount(dirs) + (dirs == 1 ? " folder" : " folders") + " below it?";
          if (!Confirm(question)) {
            // A no is not a failure: the status stays done, and Run goes on with the next path.
            WriteError("ostrell-cli: rm " + TerminalSafe(APath) + ": left as it is\n");
            return CExitDone;
          }
        }
        if (const TResult<void> deleted = DeleteRemoteTree(socket, *tree, stop); !deleted) {
          return PathFailed(AWord, deleted.Failure());
        }
        return CExitDone;
      }
      // No folder of that name: a file, deleted as without -r.
      if (tree.Failure().Kind != TFailureKind::Refused) {
        return PathFailed(AWord, tree.Failure());
      }
    }
    if (!socket.DeleteFile(split.Parent, {split.Name})) {
      // With -f a file that is not there is no failure, as rm -f has it.
      if (FOptions.Force && socket.LastFailure().ServerCode == CIFILENOTEXIST) {
        return CExitDone;
      }
      return PathFailed(AWord, socket.LastFailure());
    }
    return CExitDone;
  }

  const TCliOptions& FOptions;
  const std::string& FPassword;
  const std::string FServer;
  std::unique_ptr<TUploadSocket> FSocket;
};

} // namespace

// The run lives only within this statement, so its references to the caller's options and password
// stay valid throughout.
int RunPathCommand(const TCliOptions& AOptions, const std::string& APassword,
                   std::unique_ptr<TUploadSocket> AFirst) {
  return TPathRun(AOptions, APassword, std::move(AFirst)).Run();
}

// Takes the entries by value because it sorts them. The sizes are built after the sort and share
// its order, so index i means the same entry in both.
std::vector<std::string> ListingLines(std::vector<TListEntry> AEntries, bool ALong, bool AHuman,
                                      bool AOnTerminal) {
  Sort(AEntries);
  std::vector<std::string> sizes;
  size_t width = 0;
  if (ALong) {
    for (const TListEntry& entry : AEntries) {
      sizes.push_back(entry.Dir || entry.Size < 0 ? std::string("-")
                      : AHuman                    ? FormatBytes(entry.Size)
                                                  : std::to_string(entry.Size));
      // The widest size sets the column: with "5" and "1200" it is 4, and the 5 gets three blanks
      // in front.
      width = std::max(width, sizes.back().size());
    }
  }
  std::vector<std::string> lines;
  lines.reserve(AEntries.size());
  for (size_t i = 0; i < AEntries.size(); ++i) {
    const TListEntry& entry = AEntries[i];
    // Off a terminal the name keeps its exact bytes, so that a program reading the list can use
    // it.
    std::string name = AOnTerminal ? TerminalSafe(entry.Name) : entry.Name;
    if (entry.Dir) {
      name += '/';
    }
    if (!ALong) {
      lines.push_back(std::move(name));
      continue;
    }
    std::string line = entry.Dir ? "d  " : "-  ";
    line += std::string(width - sizes[i].size(), ' ') + sizes[i] + "  " + name;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string ListingJson(const std::string& APath, std::vector<TListEntry> AEntries) {
  Sort(AEntries);
  nlohmann::json entries = nlohmann::json::array();
  for (const TListEntry& entry : AEntries) {
    nlohmann::json item = nlohmann::json::object();
    // By default dump() throws on a string that is not UTF-8, so server names and the path go in
    // through SetName, never directly.
    SetName(item, "name", entry.Name);
    item["type"] = entry.Dir ? "dir" : "file";
    // A size the server did not give is left out rather than written as -1.
    if (!entry.Dir && entry.Size >= 0) {
      item["size"] = entry.Size;
    }
    entries.push_back(std::move(item));
  }
  nlohmann::json listing = nlohmann::json::object();
  SetName(listing, "path", APath);
  listing["entries"] = std::move(entries);
  return listing.dump();
}

} // namespace ostrell::cli
