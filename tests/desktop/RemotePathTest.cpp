// How the remote pane reads the server's answers and the user's paths, and how remote
// items travel in a drag.
#include "desktop/RemotePath.h"

#include "desktop/RemoteModels.h"
#include "desktop/TransferPlan.h"

#include <gtest/gtest.h>

namespace ostrell {
namespace {

// The file list reads the server's items itself: a name may hold 0x01 as well as "=".
TEST(RemotePath, FileItemsSplitAtTheLast0x01WhenASizeFollows) {
  const struct {
    std::string Item;
    TRemoteFile Expected;
  } cases[] = {
      {"report.txt\x01"
       "1024",
       {"report.txt", 1024}},
      {"a=b.txt\x01"
       "5",
       {"a=b.txt", 5}},
      {"f\x01x\x01"
       "7",
       {"f\x01x", 7}}, // 0x01 in the name: the size follows the last one
      {"a=b\x01=c\x01"
       "3",
       {"a=b\x01=c", 3}},
      {"empty\x01"
       "0",
       {"empty", 0}},
      {"big.iso\x01"
       "9000000000",
       {"big.iso", 9000000000}}, // beyond 32 bits
      {"plain", {"plain", -1}},  // no size at all
      {"a=5", {"a=5", -1}},      // "=" separates nothing here
      {"x\x01y", {"x", -1}},     // details that are no size: the protocol's first split
      {"x\x01y\x01", {"x", -1}},
      {"neg\x01-5", {"neg", -1}},
      {"huge\x01"
       "99999999999999999999",
       {"huge", -1}},
      {std::string("nul\0in\x01"
                   "2",
                   8),
       {std::string("nul\0in", 6), 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Item);
    EXPECT_EQ(ParseFileItem(c.Item), c.Expected);
  }
}

TEST(RemotePath, PathsJoinSplitAndShowWithOneSeparator) {
  EXPECT_EQ(RemotePath::Join("", "a"), "a");
  EXPECT_EQ(RemotePath::Join("a/b", "c"), "a/b/c");
  EXPECT_EQ(RemotePath::Parent("a/b/c"), "a/b");
  EXPECT_EQ(RemotePath::Parent("a"), "");
  EXPECT_EQ(RemotePath::Name("a/b/c"), "c");
  EXPECT_EQ(RemotePath::Name("a"), "a");
  EXPECT_EQ(RemotePath::Display(""), "/");
  EXPECT_EQ(RemotePath::Display("a/b"), "/a/b");
  const struct {
    const char* Typed;
    const char* Path;
  } typed[] = {{"/", ""},           {"", ""},         {"  /docs/ ", "docs"},
               {"\\a\\b\\", "a/b"}, {"a//b", "a//b"}, // the server judges what stays
               {"/../x", "../x"}};
  for (const auto& c : typed) {
    SCOPED_TRACE(c.Typed);
    EXPECT_EQ(RemotePath::FromUser(c.Typed), c.Path);
  }
}

TEST(RemotePath, RemoteItemsSurviveADragAndHostileDataYieldsNothing) {
  const std::vector<TRemoteItem> items = {{"docs/a b.txt", false, 12},
                                          {"docs/sub", true, -1},
                                          {"ünï/cødé=1.bin", false, 0},
                                          {"caf\xe9/t\tab\x01", false, 3}}; // the server's bytes
  EXPECT_EQ(DecodeRemoteItems(EncodeRemoteItems(items)), items);

  // Bytes from another program (or a hostile one) in the same MIME type.
  const char* hostile[] = {
      "", "\n\n", "x\t1\tpath\n", "f\tabc\tpath\n", "f\t1\n", "f\t99999999999999999999999\tp\n"};
  for (const char* data : hostile) {
    SCOPED_TRACE(data);
    EXPECT_TRUE(DecodeRemoteItems(QByteArray(data)).empty());
  }
}

} // namespace
} // namespace ostrell

namespace ostrell {
namespace {

QStringList Names(const TRemoteFileModel& AModel) {
  QStringList names;
  for (int i = 0; i < AModel.rowCount(); ++i) {
    names << AModel.index(i, 0).data().toString();
  }
  return names;
}

TEST(RemoteFileModel, SortsByNameWithoutCaseOrBySizeAndSelectionsFollowTheirRows) {
  TRemoteFileModel model;
  model.SetListing("d", {"b.txt\x01"
                         "30",
                         "A.txt\x01"
                         "10",
                         "c=d.txt\x01"
                         "20",
                         "nosize",
                         "a.txt\x01"
                         "40"});
  EXPECT_EQ(Names(model), (QStringList{"A.txt", "a.txt", "b.txt", "c=d.txt", "nosize"}));
  EXPECT_EQ(model.index(3, TRemoteFileModel::cSize).data().toString(), "20 B");
  EXPECT_EQ(model.index(4, TRemoteFileModel::cSize).data().toString(), "?");
  EXPECT_EQ(model.Item(3), (TRemoteItem{"d/c=d.txt", false, 20}));

  const QPersistentModelIndex picked = model.index(2, 0); // b.txt
  model.sort(TRemoteFileModel::cSize, Qt::DescendingOrder);
  EXPECT_EQ(Names(model), (QStringList{"a.txt", "b.txt", "c=d.txt", "A.txt", "nosize"}));
  EXPECT_EQ(picked.data().toString(), "b.txt");
  model.sort(TRemoteFileModel::cName, Qt::DescendingOrder);
  EXPECT_EQ(Names(model), (QStringList{"nosize", "c=d.txt", "b.txt", "a.txt", "A.txt"}));
  EXPECT_EQ(picked.data().toString(), "b.txt");
  // A new listing keeps the order the user chose.
  model.SetListing("d", {"x\x01"
                         "1",
                         "y\x01"
                         "2"});
  EXPECT_EQ(Names(model), (QStringList{"y", "x"}));
}

TEST(RemoteFileModel, FoldersComeFirstInEveryOrderAndEachPartKeepsTheOtherInItsFolder) {
  TRemoteFileModel model;
  model.SetListing("d", {"b.txt\x01"
                         "30",
                         "a.txt\x01"
                         "40"});
  model.SetFolders("d",
                   TRemoteFileModel::PrepareFolders({"Zeta", "alpha", "alpha", ".."},
                                                    TRemoteFileModel::cName, Qt::AscendingOrder));
  EXPECT_EQ(Names(model), (QStringList{"alpha", "Zeta", "a.txt", "b.txt"}));
  EXPECT_EQ(model.Item(0), (TRemoteItem{"d/alpha", true, -1}));
  EXPECT_TRUE(model.IsFolder(1));
  EXPECT_FALSE(model.IsFolder(2));
  EXPECT_EQ(model.index(0, TRemoteFileModel::cSize).data().toString(), "");
  const struct {
    int Column;
    Qt::SortOrder Order;
    QStringList Rows;
  } orders[] = {
      {TRemoteFileModel::cName, Qt::DescendingOrder, {"Zeta", "alpha", "b.txt", "a.txt"}},
      {TRemoteFileModel::cSize, Qt::AscendingOrder, {"alpha", "Zeta", "b.txt", "a.txt"}},
      {TRemoteFileModel::cSize, Qt::DescendingOrder, {"Zeta", "alpha", "a.txt", "b.txt"}},
  };
  for (const auto& c : orders) {
    model.sort(c.Column, c.Order);
    EXPECT_EQ(Names(model), c.Rows) << c.Column << " " << c.Order;
  }
  model.sort(TRemoteFileModel::cName, Qt::AscendingOrder);
  // New files keep the folders, new folders keep the files; another folder starts over.
  model.SetListing("d", {"c.txt\x01"
                         "1"});
  EXPECT_EQ(Names(model), (QStringList{"alpha", "Zeta", "c.txt"}));
  model.SetFolders(
      "d", TRemoteFileModel::PrepareFolders({"beta"}, TRemoteFileModel::cName, Qt::AscendingOrder));
  EXPECT_EQ(Names(model), (QStringList{"beta", "c.txt"}));
  model.SetFolders(
      "e", TRemoteFileModel::PrepareFolders({"x"}, TRemoteFileModel::cName, Qt::AscendingOrder));
  EXPECT_EQ(Names(model), QStringList{"x"});
  // A row found again by what it is: a folder and a file may share a name.
  model.SetListing("e", {"x\x01"
                         "5"});
  EXPECT_EQ(model.RowsOf({{false, "x"}, {true, "x"}, {false, "gone"}}), (std::vector<int>{0, 1}));
  EXPECT_EQ(model.KeyOf(1), (TRemoteFileModel::TRowKey{false, "x"}));
}

} // namespace
} // namespace ostrell
