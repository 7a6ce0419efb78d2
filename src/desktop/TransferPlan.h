#pragma once

#include "desktop/Transfers.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <string>
#include <vector>

namespace ostrell {

enum class TOverwriteAnswer { Overwrite, Skip, OverwriteAll, SkipAll, Cancel };

// Decides what of a batch goes to the queue: a file whose target already exists is asked
// about (Overwrite, Skip, Overwrite all, Skip all; Cancel drops the whole batch); a skipped
// file is left out. Directories merge into what is there and are not asked about: after a
// Skip all their files that the target holds with the same size are left alone too
// (SkipSameSize), otherwise they replace what is there. A download's ".part" file is resumed
// by the queue, so only the target's own name counts as existing.
std::vector<TTransferRequest>
PlanTransfers(std::vector<TTransferRequest> AItems,
              const std::function<bool(const TTransferRequest&)>& ATargetExists,
              const std::function<TOverwriteAnswer(const TTransferRequest&)>& AAsk);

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
