/*
 * Turns picked or dropped items into transfer requests and settles which of them may replace
 * existing files. UploadRequests and DownloadRequests build the list from either side, and
 * PlanTransfers filters it, asking a TOverwriteChoice about each file already there. The choice is
 * shared by reference and remembers "all" answers and Cancel, so one object must serve a whole
 * batch. Remote items in a drag go through EncodeRemoteItems and DecodeRemoteItems, which have to
 * agree on the line format.
 */
#include "desktop/TransferPlan.h"

#include "desktop/RemotePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <filesystem>
#include <optional>

namespace ostrell {

const char* const CSRemoteItemsMime = "application/x-ostrell-remote-items";

// With Ask as the default FForAll stays empty, which is what makes Decide ask.
TOverwriteChoice::TOverwriteChoice(TExistingFiles ADefault, TAsk AAsk) : FAsk(std::move(AAsk)) {
  if (ADefault == TExistingFiles::Overwrite) {
    FForAll = TOverwriteAnswer::Overwrite;
  } else if (ADefault == TExistingFiles::Skip) {
    FForAll = TOverwriteAnswer::Skip;
  }
}

// Cancel is tested first, so it outlasts an "all" answer. The two "all" answers are stored and
// returned as their plain forms, so callers see only Overwrite, Skip or Cancel.
TOverwriteAnswer TOverwriteChoice::Decide(const TTransferRequest& AItem) {
  if (FCancelled) {
    return TOverwriteAnswer::Cancel;
  }
  if (FForAll) {
    return *FForAll;
  }
  // Nobody to ask: nothing is replaced unasked.
  const TOverwriteAnswer answer = FAsk ? FAsk(AItem) : TOverwriteAnswer::Skip;
  switch (answer) {
  case TOverwriteAnswer::OverwriteAll:
    FForAll = TOverwriteAnswer::Overwrite;
    return TOverwriteAnswer::Overwrite;
  case TOverwriteAnswer::SkipAll:
    FForAll = TOverwriteAnswer::Skip;
    return TOverwriteAnswer::Skip;
  case TOverwriteAnswer::Cancel:
    FCancelled = true;
    return TOverwriteAnswer::Cancel;
  case TOverwriteAnswer::Overwrite:
  case TOverwriteAnswer::Skip:
    break;
  }
  return answer;
}

std::vector<TTransferRequest>
PlanTransfers(std::vector<TTransferRequest> AItems,
              const std::function<std::optional<int64_t>(const TTransferRequest&)>& ATargetSize,
              TOverwriteChoice& AChoice) {
  std::vector<TTransferRequest> planned;
  planned.reserve(AItems.size());
  for (TTransferRequest& item : AItems) {
    if (!item.IsDirectory) {
      // Presence is what counts, not the number: a size of 0, or -1 for unknown, still means that
      // the target exists.
      if (const std::optional<int64_t> there = ATargetSize(item)) {
        item.TargetSize = *there;
        switch (AChoice.Decide(item)) {
        case TOverwriteAnswer::Cancel:
          // Drops the files already planned in this call as well, not just the ones still to come.
          return {};
        case TOverwriteAnswer::Skip:
          continue;
        default:
          item.Overwrite = true;
          break;
        }
      }
    }
    planned.push_back(std::move(item));
  }
  return planned;
}

std::vector<TTransferRequest> UploadRequests(const QStringList& ALocalPaths,
                                             const std::string& ARemoteDir, QStringList* ALeftOut) {
  std::vector<TTransferRequest> requests;
  for (const QString& path : ALocalPaths) {
    // Symbolic links are not followed in a tree; a link picked by itself is taken as what
    // it points to, as a file manager copies it.
    // cleanPath first: "dir/" names "dir", not an empty name inside it.
    const QFileInfo info(QDir::cleanPath(path));
    // False for a link whose target is gone too, since exists follows links; such a link ends up
    // in ALeftOut.
    if (!info.exists()) {
      if (ALeftOut != nullptr) {
        *ALeftOut << path;
      }
      continue;
    }
    TTransferRequest request;
    request.Direction = TTransferDirection::Upload;
    request.Source = QDir::cleanPath(info.absoluteFilePath()).toStdString();
    request.Target = RemotePath::Join(ARemoteDir, info.fileName().toStdString());
    request.IsDirectory = info.isDir();
    request.Size = info.isDir() ? -1 : info.size();
    requests.push_back(std::move(request));
  }
  return requests;
}

std::vector<TTransferRequest> DownloadRequests(const std::vector<TRemoteItem>& AItems,
                                               const QString& ALocalDir,
                                               std::vector<std::string>* ALeftOut) {
  std::vector<TTransferRequest> requests;
  // The folder is turned into the file system's bytes once, so that each name can be appended to
  // it without passing through QString.
  const std::filesystem::path dir =
      QFile::encodeName(QDir::cleanPath(QDir(ALocalDir).absolutePath())).toStdString();
  for (const TRemoteItem& item : AItems) {
    if (item.Path.empty()) {
      continue; // the root has no name to land under
    }
    // Joined as bytes: a name that is no UTF-8 must not turn into another one on the way.
    const std::string name = RemotePath::Name(item.Path);
    if (!RemotePath::IsEntryName(name)) {
      if (ALeftOut != nullptr) {
        ALeftOut->push_back(item.Path);
      }
      continue;
    }
    TTransferRequest request;
    request.Direction = TTransferDirection::Download;
    request.Source = item.Path;
    request.Target = (dir / name).string();
    request.IsDirectory = item.IsDirectory;
    request.Size = item.Size;
    requests.push_back(std::move(request));
  }
  return requests;
}

// A file "a/b" of 12 bytes becomes: f, tab, 12, tab, a/b, line end.
QByteArray EncodeRemoteItems(const std::vector<TRemoteItem>& AItems) {
  QByteArray data;
  for (const TRemoteItem& item : AItems) {
    data += item.IsDirectory ? "d\t" : "f\t";
    data += QByteArray::number(static_cast<qlonglong>(item.Size));
    data += '\t';
    data += QByteArray::fromStdString(item.Path);
    data += '\n';
  }
  return data;
}

// Lines that do not parse are skipped and the rest kept, among them the empty piece after the last
// line end. Only the first two tabs separate: in f, tab, 12, tab, a, tab, b they stand at 1 and 4,
// so the size is 12 and the path keeps its own tab.
std::vector<TRemoteItem> DecodeRemoteItems(const QByteArray& AData) {
  std::vector<TRemoteItem> items;
  for (const QByteArray& line : AData.split('\n')) {
    const qsizetype kindEnd = line.indexOf('\t');
    const qsizetype sizeEnd = kindEnd < 0 ? -1 : line.indexOf('\t', kindEnd + 1);
    if (sizeEnd < 0) {
      continue;
    }
    const QByteArray kind = line.left(kindEnd);
    if (kind != "d" && kind != "f") {
      continue;
    }
    bool ok = false;
    const qlonglong size = line.mid(kindEnd + 1, sizeEnd - kindEnd - 1).toLongLong(&ok);
    if (!ok) {
      continue;
    }
    items.push_back({line.mid(sizeEnd + 1).toStdString(), kind == "d", static_cast<int64_t>(size)});
  }
  return items;
}

} // namespace ostrell
