#include "desktop/RemoteTree.h"

#include "desktop/RemotePath.h"
#include "ostrell/services/UploadSocket.h"

#include <map>

namespace ostrell {

namespace {

// The server reads a request header of up to 1 MiB; a folder of 100,000 names goes in several
// requests, each well within it.
constexpr size_t CIMaxNamesBytesPerRequest = 256 * 1024;

} // namespace

TRemoteDeletion PlanRemoteDeletion(TServiceSocket& ASession,
                                   const std::vector<std::string>& AFolders,
                                   const TTreeStop& AStop) {
  // The walk of a download knows every folder and file below the sources, and which names no
  // request can carry; nothing of it touches this computer until its folders are made.
  const TTreePlan walk = PlanDownload(ASession, AFolders, ".", true, AStop);
  TRemoteDeletion plan;
  plan.Stopped = walk.Stopped;
  plan.Folders = walk.DirSources;
  plan.Problems = walk.Failures;
  plan.Problems.insert(plan.Problems.end(), walk.Warnings.begin(), walk.Warnings.end());
  std::map<std::string, size_t> folderOf;
  for (const TTransferItem& item : walk.Items) {
    const std::string dir = RemotePath::Parent(item.Source);
    auto found = folderOf.find(dir);
    if (found == folderOf.end()) {
      found = folderOf.emplace(dir, plan.Files.size()).first;
      plan.Files.emplace_back(dir, TStrings{});
    }
    plan.Files[found->second].second.push_back(RemotePath::Name(item.Source));
    ++plan.FileCount;
    plan.Bytes += item.Size > 0 ? item.Size : 0;
  }
  return plan;
}

TRemoteDeleted DeleteRemoteTree(TUploadSocket& ASession, const TRemoteDeletion& APlan,
                                const TTreeStop& AStop) {
  TRemoteDeleted done;
  const auto stopped = [&] { return AStop && AStop(); };
  const auto failed = [&](const std::string& APath) {
    done.Failures.push_back({APath, ASession.LastErrorKind(), ASession.LastError()});
    // A session that is gone refuses everything that follows for the same reason.
    return ASession.LastErrorKind() == TFailureKind::Network ||
           ASession.LastErrorKind() == TFailureKind::Unreachable ||
           ASession.LastErrorKind() == TFailureKind::Cancelled;
  };
  for (const auto& [dir, names] : APlan.Files) {
    for (size_t first = 0; first < names.size() && !stopped();) {
      TStrings chunk;
      size_t bytes = 0;
      for (; first < names.size() && (chunk.empty() || bytes < CIMaxNamesBytesPerRequest);
           ++first) {
        bytes += names[first].size() + 8;
        chunk.push_back(names[first]);
      }
      if (ASession.DeleteFile(dir, chunk)) {
        done.Files += chunk.size();
      } else if (failed(RemotePath::Join(dir, chunk.front()))) {
        return done;
      }
    }
  }
  for (auto folder = APlan.Folders.rbegin(); folder != APlan.Folders.rend() && !stopped();
       ++folder) {
    if (ASession.DeleteDir(RemotePath::Parent(*folder), RemotePath::Name(*folder))) {
      ++done.Folders;
    } else if (failed(*folder)) {
      return done;
    }
  }
  if (stopped()) {
    done.Failures.push_back({{}, TFailureKind::Cancelled, "stopped before the end"});
  }
  return done;
}

} // namespace ostrell
