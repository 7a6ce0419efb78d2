// How the remote pane reads the server's answers and the user's paths, and how remote
// items travel in a drag.
#include "desktop/RemotePath.h"

#include "desktop/RemoteModels.h"
#include "desktop/TransferPlan.h"
#include "jobs/TreeExpansion.h"

#include <gtest/gtest.h>

namespace ostrell {
namespace {

// The file list shows what the library's reading of an entry gives.
TEST(RemotePath, FileEntriesSplitAtTheLastEqualsSignOnlyWhenASizeFollows) {
  const struct {
    const char* Entry;
    TRemoteFile Expected;
  } cases[] = {
      {"report.txt=1024", {"report.txt", 1024}},
      {"a=b.txt=5", {"a=b.txt", 5}}, // "=" in the name: the size is after the last one
      {"empty=0", {"empty", 0}},
      {"big.iso=9000000000", {"big.iso", 9000000000}}, // beyond 32 bits
      {"plain", {"plain", -1}},                        // no size at all
      {"a=b.txt", {"a=b.txt", -1}},                    // what follows "=" is no size
      {"neg=-5", {"neg=-5", -1}},
      {"trail=", {"trail=", -1}},
      {"x=12\x01"
       "7",
       {"x=12\x01"
        "7",
        -1}}, // a later 0x01 stays part of the text
      {"huge=99999999999999999999", {"huge=99999999999999999999", -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Entry);
    TRemoteFile file;
    SplitFileListEntry(c.Entry, file.Name, file.Size);
    EXPECT_EQ(file, c.Expected);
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
  const std::vector<TRemoteItem> items = {
      {"docs/a b.txt", false, 12}, {"docs/sub", true, -1}, {"ünï/cødé=1.bin", false, 0}};
  EXPECT_EQ(DecodeRemoteItems(EncodeRemoteItems(items)), items);

  // Bytes from another program (or a hostile one) in the same MIME type.
  const char* hostile[] = {"",
                           "\n\n",
                           "x\t1\tpath\n",
                           "f\tabc\tpath\n",
                           "f\t1\n",
                           "d\t1\ta\tb\n",
                           "f\t99999999999999999999999\tp\n"};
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
  model.SetListing("d", {"b.txt=30", "A.txt=10", "c=d.txt=20", "nosize", "a.txt=40"});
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
  model.SetListing("d", {"x=1", "y=2"});
  EXPECT_EQ(Names(model), (QStringList{"y", "x"}));
}

} // namespace
} // namespace ostrell
