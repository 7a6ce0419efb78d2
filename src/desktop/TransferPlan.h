#pragma once

#include "desktop/Transfers.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrell {

enum class TOverwriteAnswer { Overwrite, Skip, OverwriteAll, SkipAll, Cancel };

// What a batch does with a file that exists at the target unless told otherwise: ask, or the
// user's standing choice from the settings.
enum class TExistingFiles : uint8_t { Ask, Overwrite, Skip };

// The decisions about existing files of one batch (one drop, one click): each such file is
// asked about (Overwrite, Skip, Overwrite all, Skip all, Cancel), and an "all" answer holds
// for the rest of the batch, the files inside its folders included, however much later they
// are found. Cancel stops the batch: every later decision is Cancel too.
class TOverwriteChoice {
public:
  using TAsk = std::function<TOverwriteAnswer(const TTransferRequest&)>;

  TOverwriteChoice(TExistingFiles ADefault, TAsk AAsk);
  // Overwrite, Skip or Cancel for AItem, whose target exists.
  TOverwriteAnswer Decide(const TTransferRequest& AItem);
  bool Cancelled() const { return FCancelled; }

private:
  std::optional<TOverwriteAnswer> FForAll; // Overwrite or Skip
  bool FCancelled = false;
  TAsk FAsk;
};

// Decides what of a batch goes to the queue: a file whose target exists (ATargetSize gives
// its size, -1 when not known, or nothing when there is none) is decided by AChoice; a
// skipped file is left out, and Cancel drops the whole batch. Directories merge into what is
// there; the files inside them are decided when their tree has been walked. A download's
// partial file is resumed by the queue, so only the target's own name counts as existing.
std::vector<TTransferRequest>
PlanTransfers(std::vector<TTransferRequest> AItems,
              const std::function<std::optional<int64_t>(const TTransferRequest&)>& ATargetSize,
              TOverwriteChoice& AChoice);

// The requests for local paths dropped or picked for upload into ARemoteDir. A path that is
// not there is left out, and added to ALeftOut when one is given: it went away meanwhile, or
// its name is not UTF-8, which the local pane cannot hand over byte for byte (its folder can).
std::vector<TTransferRequest> UploadRequests(const QStringList& ALocalPaths,
                                             const std::string& ARemoteDir,
                                             QStringList* ALeftOut = nullptr);

// An item of the remote pane, as it travels in a drag.
struct TRemoteItem {
  std::string Path;
  bool IsDirectory = false;
  int64_t Size = -1;

  bool operator==(const TRemoteItem&) const = default;
};

// The requests for remote items picked for download into ALocalDir. The local name is the
// server's name byte for byte; an item whose name cannot be one entry of ALocalDir ("..", a
// name with "/") is left out, and its path added to ALeftOut when one is given.
std::vector<TTransferRequest> DownloadRequests(const std::vector<TRemoteItem>& AItems,
                                               const QString& ALocalDir,
                                               std::vector<std::string>* ALeftOut = nullptr);

// The MIME type of remote items in a drag, and their encoding: one line per item, its kind
// ("d" or "f"), its size and its path separated by tabs. The path is the server's bytes and
// comes last, so a tab in it stays; a line end cannot be in it, since a listing's lines end
// there.
extern const char* const CSRemoteItemsMime;
QByteArray EncodeRemoteItems(const std::vector<TRemoteItem>& AItems);
std::vector<TRemoteItem> DecodeRemoteItems(const QByteArray& AData);

} // namespace ostrell
