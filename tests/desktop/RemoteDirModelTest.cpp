// The server's folder tree as a model: a folder of 100,000 folders goes in with one insertion
// and one node per folder, folders are listed only when opened, and what was listed below a
// folder survives the next listing of its parent. Qt's model tester watches every change.
// How fast the window takes such a folder is measured by desktop_listing_measure.
#include "desktop/RemoteModels.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace ostrell {
namespace {

// Collects what Qt's model tester complains about while it lives.
class TModelWatch {
public:
  explicit TModelWatch(QAbstractItemModel& AModel)
      : FTester(&AModel, QAbstractItemModelTester::FailureReportingMode::Warning) {
    FComplaints().clear();
    FPrevious = qInstallMessageHandler(&TModelWatch::Handler);
  }
  ~TModelWatch() { qInstallMessageHandler(FPrevious); }
  static std::vector<std::string> Complaints() { return FComplaints(); }

private:
  static std::vector<std::string>& FComplaints() {
    static std::vector<std::string> complaints;
    return complaints;
  }
  static void Handler(QtMsgType, const QMessageLogContext& AContext, const QString& AText) {
    if (AContext.category != nullptr && std::string(AContext.category) == "qt.modeltest") {
      FComplaints().push_back(AText.toStdString());
    }
  }

  QAbstractItemModelTester FTester;
  QtMessageHandler FPrevious = nullptr;
};

std::string Folder(int ANumber) {
  char name[16];
  std::snprintf(name, sizeof name, "d%06d", ANumber);
  return name;
}

QStringList Children(const TRemoteDirModel& AModel, const QModelIndex& AParent) {
  QStringList rows;
  for (int i = 0; i < AModel.rowCount(AParent); ++i) {
    rows << AModel.index(i, 0, AParent).data().toString();
  }
  return rows;
}

TEST(RemoteDirModel, AFolderOf100000FoldersGoesInAtOnceAndItsFoldersWaitUntilOpened) {
  TRemoteDirModel model;
  TModelWatch watch(model);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  constexpr int CICount = 100000;
  TStrings names;
  for (int i = CICount - 1; i >= 0; --i) {
    names.push_back(Folder(i));
  }
  ASSERT_EQ(model.SetChildren("", names), 0u);
  const QModelIndex root = model.Root();
  EXPECT_EQ(inserted.count(), 1);
  ASSERT_EQ(model.rowCount(root), CICount);
  EXPECT_EQ(model.index(0, 0, root).data().toString(), "d000000");
  EXPECT_EQ(model.index(CICount - 1, 0, root).data().toString(), "d099999");
  EXPECT_TRUE(TRemoteDirModel::IsLoaded(root));
  // Not listed yet: openable, and nothing below it until it is.
  const QModelIndex some = model.index(54321, 0, root);
  EXPECT_TRUE(model.hasChildren(some));
  EXPECT_EQ(model.rowCount(some), 0);
  EXPECT_FALSE(TRemoteDirModel::IsLoaded(some));
  EXPECT_EQ(TRemoteDirModel::PathOf(some), "d054321");
  EXPECT_EQ(model.Find("d054321"), some);
  // One icon for every folder, not one decoded per folder.
  const auto icon = [&](int ARow) {
    return qvariant_cast<QIcon>(model.index(ARow, 0, root).data(Qt::DecorationRole)).cacheKey();
  };
  EXPECT_EQ(icon(0), icon(CICount - 1));

  // One folder opened and listed; its parent listed again with ten names gone and ten new.
  ASSERT_EQ(model.SetChildren("d000010", {"inner"}), 0u);
  const QPersistentModelIndex listed = model.Find("d000010");
  inserted.clear();
  for (int i = 1; i <= 10; ++i) {
    names[static_cast<size_t>(CICount - 1 - i * 1000)] = Folder(i * 1000) + "x"; // replaces one
  }
  model.SetChildren("", names);
  EXPECT_EQ(removed.count(), 10);
  EXPECT_EQ(inserted.count(), 10);
  EXPECT_EQ(model.rowCount(root), CICount);
  EXPECT_FALSE(model.Find("d001000").isValid());
  EXPECT_TRUE(model.Find("d001000x").isValid());
  ASSERT_TRUE(listed.isValid());
  EXPECT_EQ(TRemoteDirModel::PathOf(listed), "d000010");
  EXPECT_EQ(Children(model, listed), QStringList{"inner"});

  // Changed everywhere: the rows go out and come back in two steps, not 100,000 signals, and
  // the folder that was listed keeps what it holds.
  inserted.clear();
  removed.clear();
  for (int i = 0; i < CICount; i += 2) {
    names[static_cast<size_t>(CICount - 1 - i - 1)] = Folder(i + 1) + "y";
  }
  model.SetChildren("", names);
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(model.rowCount(root), CICount);
  EXPECT_TRUE(model.Find("d000011y").isValid());
  EXPECT_FALSE(model.Find("d000011").isValid());
  EXPECT_EQ(Children(model, model.Find("d000010")), QStringList{"inner"});
  EXPECT_EQ(watch.Complaints(), std::vector<std::string>{});
}

TEST(RemoteDirModel, ListingsFailuresAndResetsKeepTheTreeConsistent) {
  TRemoteDirModel model;
  TModelWatch watch(model);
  EXPECT_EQ(Children(model, {}), QStringList{"/"});
  // Sorted without case; names that differ in case only keep the server's byte order.
  EXPECT_EQ(model.SetChildren("", {"b", "a", "C", "A"}), 0u);
  EXPECT_EQ(Children(model, model.Root()), (QStringList{"A", "a", "b", "C"}));
  // Names that cannot be one entry of the folder are left out, and counted; twins are one.
  EXPECT_EQ(model.SetChildren("", {"x", "", ".", "..", "a/b", "a\\b", "x"}), 5u);
  EXPECT_EQ(Children(model, model.Root()), QStringList{"x"});
  const QModelIndex x = model.Find("x");

  // A failed listing says so below the folder; opening it again lists it again.
  model.SetFailed("x");
  ASSERT_EQ(Children(model, x), QStringList{"(could not be listed)"});
  const QModelIndex placeholder = model.index(0, 0, x);
  EXPECT_TRUE(placeholder.data(TRemoteDirModel::CPlaceholderRole).toBool());
  EXPECT_FALSE(placeholder.flags() & Qt::ItemIsSelectable);
  EXPECT_FALSE(TRemoteDirModel::IsLoaded(x));
  model.SetChildren("x", {"y"});
  EXPECT_EQ(Children(model, x), QStringList{"y"});
  // Once listed, a failure later leaves what it showed.
  model.SetFailed("x");
  EXPECT_EQ(Children(model, x), QStringList{"y"});
  EXPECT_EQ(TRemoteDirModel::PathOf(model.Find("x/y")), "x/y");

  // A listing for a folder the tree no longer holds changes nothing.
  EXPECT_EQ(model.SetChildren("gone", {"z"}), 0u);
  model.SetChildren("", TStrings{});
  EXPECT_FALSE(model.Find("x").isValid());
  model.Clear();
  EXPECT_FALSE(model.Root().isValid());
  EXPECT_EQ(model.rowCount(), 0);
  model.Reset();
  EXPECT_EQ(Children(model, {}), QStringList{"/"});
  EXPECT_FALSE(TRemoteDirModel::IsLoaded(model.Root()));
  EXPECT_EQ(watch.Complaints(), std::vector<std::string>{});
}

} // namespace
} // namespace ostrell
