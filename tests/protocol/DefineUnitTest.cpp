/*
 * Pins the wire-visible constants of the protocol header to literal values: command names and
 * ordinals, service flag bytes, result codes and separators. Most tests are table-driven: a row
 * holds the input and the literal it must equal, a loop checks the rows, and SCOPED_TRACE names
 * the row in a failure. The literals are written out again here rather than taken from the header,
 * so changing a constant there fails a test until the row is changed too. The look-ups are checked
 * twice, with hand-picked odd spellings and then by walking their whole tables.
 */
#include "ostrell/protocol/DefineUnit.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ostrell {
namespace {

// ---------------------------------------------------------------------------------------------
// Command tables: the names go on the wire, so each entry must sit at its enumerator's ordinal.

struct TNamedCommand {
  // Plain int, so that enumerators of six different command enumerations fit one row type through
  // their implicit conversion.
  int Enumerator;
  int Ordinal;
  std::string_view Name;
};

// Table only views the header's array, while Expected owns its rows. A command added to a table
// needs a row here as well, since the two sizes are compared.
struct TTableCase {
  std::string_view Label;
  std::span<const std::string_view> Table;
  std::vector<TNamedCommand> Expected;
};

TEST(DefineUnitTables, EveryNameSitsAtItsEnumeratorsOrdinal) {
  const std::vector<TTableCase> Cases = {
      {"control",
       CSCONTROLCMD,
       {{ccNone, 0, ""},
        {ccLogin, 1, "Login"},
        {ccActive, 2, "Active"},
        {ccGetClients, 3, "GetClients"}}},
      {"sql",
       CSSQLCMD,
       {{scNone, 0, ""},
        {scLogin, 1, "Login"},
        {scActive, 2, "Active"},
        {scSQLOpen, 3, "SQLOpen"},
        {scSQLExec, 4, "SQLExec"},
        {scBeginTrans, 5, "BeginTrans"},
        {scCommitTrans, 6, "CommitTrans"},
        {scRollbackTrans, 7, "RollbackTrans"}}},
      {"upload",
       CSUPLOADCMD,
       {{ucNone, 0, ""},
        {ucLogin, 1, "Login"},
        {ucActive, 2, "Active"},
        {ucDir, 3, "Dir"},
        {ucCreateDir, 4, "CreateDir"},
        {ucDeleteDir, 5, "DeleteDir"},
        {ucFileList, 6, "FileList"},
        {ucDeleteFile, 7, "DeleteFile"},
        {ucUpload, 8, "Upload"},
        {ucData, 9, "Data"},
        {ucEof, 10, "Eof"}}},
      {"download",
       CSDOWNLOADCMD,
       {{dcNone, 0, ""},
        {dcLogin, 1, "Login"},
        {dcActive, 2, "Active"},
        {dcDir, 3, "Dir"},
        {dcFileList, 4, "FileList"},
        {dcDownload, 5, "Download"}}},
      {"remote stream",
       CSREMOTESTREAMCOMMAND,
       {{rscNone, 0, ""},
        {rscFileExists, 1, "FileExists"},
        {rscOpenFile, 2, "OpenFile"},
        {rscSetSize, 3, "SetSize"},
        {rscGetSize, 4, "GetSize"},
        {rscSetPosition, 5, "SetPosition"},
        {rscGetPosition, 6, "GetPosition"},
        {rscRead, 7, "Read"},
        {rscWrite, 8, "Write"},
        {rscSeek, 9, "Seek"},
        {rscCloseFile, 10, "CloseFile"}}},
      {"throughput", CSTHROUGHPUTCOMMAND, {{tcNone, 0, ""}, {tcCyclePacket, 1, "CyclePacket"}}},
  };

  for (const TTableCase& Case : Cases) {
    SCOPED_TRACE(Case.Label);
    // Must be an ASSERT: the loop below indexes the table by ordinals taken from the rows, and a
    // span does not check its index. Equal sizes, with rows numbered from 0 without gaps, also
    // mean that no table entry goes unchecked.
    ASSERT_EQ(Case.Table.size(), Case.Expected.size());
    for (const TNamedCommand& Command : Case.Expected) {
      SCOPED_TRACE(Command.Name);
      // The two checks work as a pair. The first ties the enumerator to the literal, the second
      // ties the table slot to it; so ucEof is 10 and slot 10 reads "Eof". Swapping two
      // enumerators, or two names, breaks one of them.
      EXPECT_EQ(Command.Enumerator, Command.Ordinal);
      EXPECT_EQ(Case.Table[static_cast<size_t>(Command.Ordinal)], Command.Name);
    }
  }
}

TEST(DefineUnitTables, OtherEnumerationsHaveTheirValues) {
  EXPECT_EQ(rsmRead, 0);
  EXPECT_EQ(rsmReadWrite, 1);
  EXPECT_EQ(daWindows, 0);
  EXPECT_EQ(daSQLServer, 1);
}

// ---------------------------------------------------------------------------------------------
// Command look-ups. One row per case; the function is chosen by the row so that every
// look-up sees the same kinds of input.

using TLookUp = int (*)(std::string_view);

// This wrapper and the three after it turn each look-up's result into int, which gives them one
// signature that a TLookUp pointer can hold.
int ControlLookUp(std::string_view A) {
  return StrToControlCommand(A);
}
int SQLLookUp(std::string_view A) {
  return StrToSQLCommand(A);
}
int UploadLookUp(std::string_view A) {
  return StrToUploadCommand(A);
}
int DownloadLookUp(std::string_view A) {
  return StrToDownloadCommand(A);
}

// Command is a view with its own length, so an embedded NUL reaches the look-up; the text behind
// it must outlive the row.
struct TLookUpCase {
  std::string_view Label;
  TLookUp LookUp;
  std::string_view Command;
  int Expected;
};

TEST(DefineUnitLookUp, MapsNamesAsTheServerSpellsThem) {
  // Built with an explicit length: a string literal would stop at an embedded NUL.
  const std::string LoginWithNul("Login\0", 6);

  // A miss is expected to give the None enumerator, which is 0 in each of these enumerations. In
  // the byte-level rows, 0xC5 with its top bit cleared is 0x45, 'E', so a comparison that masked
  // to seven bits would wrongly accept that row as "Eof".
  const std::vector<TLookUpCase> Cases = {
      {"exact", UploadLookUp, "Eof", ucEof},
      {"lower case", UploadLookUp, "eof", ucEof},
      {"upper case", UploadLookUp, "EOF", ucEof},
      {"trailing blank is not trimmed", UploadLookUp, "Eof ", ucNone},
      {"leading blank is not trimmed", UploadLookUp, " Eof", ucNone},
      {"trailing CR is not trimmed", UploadLookUp, "Eof\r", ucNone},
      {"embedded NUL is part of the name", UploadLookUp, LoginWithNul, ucNone},
      {"prefix of a name", UploadLookUp, "Eo", ucNone},
      {"mixed case", UploadLookUp, "EOf", ucEof},
      {"own table, not the download one", UploadLookUp, "FileList", ucFileList},
      {"download command on upload", UploadLookUp, "Download", ucNone},
      {"empty", UploadLookUp, "", ucNone},

      {"upload command on download", DownloadLookUp, "Upload", dcNone},
      {"lower case", DownloadLookUp, "download", dcDownload},
      {"own table, not the upload one", DownloadLookUp, "fILElIST", dcFileList},
      {"upload-only command", DownloadLookUp, "Eof", dcNone},
      {"empty", DownloadLookUp, "", dcNone},

      {"empty", SQLLookUp, "", scNone},
      {"mixed case", SQLLookUp, "rollBACKtrans", scRollbackTrans},
      {"upper case", SQLLookUp, "SQLEXEC", scSQLExec},
      {"unknown", SQLLookUp, "SQLQuery", scNone},

      {"lower case", ControlLookUp, "getclients", ccGetClients},
      {"exact", ControlLookUp, "Active", ccActive},
      {"unknown", ControlLookUp, "Logout", ccNone},
      {"empty", ControlLookUp, "", ccNone},

      // Only a-z fold. A comparison that knew about Unicode or a locale would take each of
      // these for a command name.
      {"accented capital E (UTF-8)", UploadLookUp, "\xC3\x89of", ucNone},
      {"accented small e (UTF-8)", UploadLookUp, "\xC3\xA9of", ucNone},
      {"Latin-1 byte whose low 7 bits are 'E'", UploadLookUp, "\xC5of", ucNone},
      {"long s folds to s in Unicode", SQLLookUp, "\xC5\xBFQLOpen", scNone},
      {"Kelvin sign folds to k in Unicode", SQLLookUp, "Rollbac\xE2\x84\xAATrans", scNone},
      {"dotted capital I folds to i in Unicode", DownloadLookUp, "D\xC4\xB0r", dcNone},
  };

  for (const TLookUpCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << Case.Label << ": \"" << Case.Command << "\"");
    EXPECT_EQ(Case.LookUp(Case.Command), Case.Expected);
  }
}

struct TRoundTripCase {
  std::string_view Label;
  TLookUp LookUp;
  std::span<const std::string_view> Table;
};

// Shifts the 26 letters starting at AFrom to those starting at ATo and leaves other characters
// alone, independent of any locale. With 'a' and 'A', "Eof" becomes "EOF": 'o' is 14 past 'a', so
// it becomes the letter 14 past 'A'.
std::string MapLetters(std::string_view AText, char AFrom, char ATo) {
  std::string Result(AText);
  for (char& C : Result) {
    if (C >= AFrom && C <= AFrom + 25) {
      C = static_cast<char>(C - AFrom + ATo);
    }
  }
  return Result;
}

// Walks every entry so that an off-by-one in the walk (skipping the last entry, or returning
// the neighbour's ordinal) shows up whichever table it hits.
TEST(DefineUnitLookUp, EveryEntryMapsBackToItsOrdinalInAnyCase) {
  const std::vector<TRoundTripCase> Cases = {
      {"control", ControlLookUp, CSCONTROLCMD},
      {"sql", SQLLookUp, CSSQLCMD},
      {"upload", UploadLookUp, CSUPLOADCMD},
      {"download", DownloadLookUp, CSDOWNLOADCMD},
  };

  for (const TRoundTripCase& Case : Cases) {
    // Starts at 0 on purpose: the entry there is the empty name, which must map to 0 in all three
    // spellings.
    for (size_t I = 0; I < Case.Table.size(); ++I) {
      const std::string_view Name = Case.Table[I];
      SCOPED_TRACE(testing::Message() << Case.Label << " [" << I << "] \"" << Name << "\"");
      const int Ordinal = static_cast<int>(I);
      EXPECT_EQ(Case.LookUp(Name), Ordinal);
      EXPECT_EQ(Case.LookUp(MapLetters(Name, 'a', 'A')), Ordinal);
      EXPECT_EQ(Case.LookUp(MapLetters(Name, 'A', 'a')), Ordinal);
      // One trailing blank must turn any name into a miss, hence 0 and not the entry's ordinal.
      EXPECT_EQ(Case.LookUp(std::string(Name) + " "), 0);
    }
  }
}

TEST(DefineUnitLookUp, CommandNameGivesTheTableEntryAndEmptyOutsideIt) {
  EXPECT_EQ(CommandName(ucData), "Data");
  EXPECT_EQ(CommandName(ucEof), "Eof");
  EXPECT_EQ(CommandName(ucNone), "");
  // ucEof is 10, the last slot, so this asks for 11, the first index outside the table. It catches
  // a bounds check that is off by one, and 255 below tries a value far outside.
  EXPECT_EQ(CommandName(static_cast<TUploadCmd>(ucEof + 1)), "");
  EXPECT_EQ(CommandName(static_cast<TUploadCmd>(255)), "");

  EXPECT_EQ(CommandName(dcFileList), "FileList");
  EXPECT_EQ(CommandName(dcDownload), "Download");
  // The download table is shorter, ending at 5, so its first outside value is 6. A bound borrowed
  // from the upload table would let it through.
  EXPECT_EQ(CommandName(static_cast<TDownloadCmd>(dcDownload + 1)), "");
  EXPECT_EQ(CommandName(static_cast<TDownloadCmd>(255)), "");
}

// ---------------------------------------------------------------------------------------------
// Service flags: the byte opens every connection, so its value is part of the protocol.

struct TFlagCase {
  TSocketFlag Flag;
  uint8_t Byte;
  std::string_view Text;
};

TEST(DefineUnitSocketFlag, ByteValueAndText) {
  // The flag is sent as a single byte, so a wider underlying type must fail the build.
  static_assert(sizeof(TSocketFlag) == 1);

  // An empty text does not mean an unassigned byte: 0x04 and 0x05 are real flags whose text is
  // empty.
  const std::vector<TFlagCase> Cases = {
      {sfNone, 0x00, ""},           {sfSQL, 0x01, "SQL"},
      {sfUpload, 0x02, "Upload"},   {sfDownload, 0x03, "Download"},
      {sfRemoteStream, 0x04, ""},   {sfThroughput, 0x05, ""},
      {sfControl, 0x08, "Control"}, {sfLog, 0x09, "Log"},
  };

  for (const TFlagCase& Case : Cases) {
    // The int conversion makes the trace print a number; a uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(testing::Message() << "byte " << int(Case.Byte));
    EXPECT_EQ(static_cast<uint8_t>(Case.Flag), Case.Byte);
    EXPECT_EQ(GetSocketFlagStr(Case.Flag), Case.Text);
  }
}

TEST(DefineUnitSocketFlag, UnassignedBytesHaveNoText) {
  // 6 and 7 lie in the gap between the assigned 0x05 and 0x08, 10 is just past the last one, and
  // 255 is the largest byte.
  for (const int Byte : {6, 7, 10, 255}) {
    SCOPED_TRACE(testing::Message() << "byte " << Byte);
    EXPECT_EQ(GetSocketFlagStr(static_cast<TSocketFlag>(Byte)), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Result codes arrive as decimal text in the "Code" line and are compared as 32-bit values.

struct TCodeCase {
  std::string_view Name;
  // Wide enough for both kinds of constant: the 8-bit ones are widened on the way in.
  uint32_t Value;
  uint32_t Expected;
  std::string_view Decimal;
};

TEST(DefineUnitResultCodes, ValuesAndTheirDecimalText) {
  // The declared types are checked here because the rows cannot show them: once stored in a
  // uint32_t, an 8-bit and a 32-bit constant look the same.
  static_assert(std::is_same_v<decltype(CINOTLOGIN), const uint8_t>);
  static_assert(std::is_same_v<decltype(CIFILEINUSEING), const uint32_t>);

  // The larger codes carry a group number in the top byte and a small number below it. For
  // example, 0x02000008 is 2 * 16777216 + 8 = 33554440.
  const std::vector<TCodeCase> Cases = {
      {"CISUCCESSCODE", CISUCCESSCODE, 0, "0"},
      {"CINOEXISTCOMMAND", CINOEXISTCOMMAND, 1, "1"},
      {"CIUSERNOTEXISTORPASSWORDERROR", CIUSERNOTEXISTORPASSWORDERROR, 7, "7"},
      {"CINOTLOGIN", CINOTLOGIN, 8, "8"},
      {"CISQLOPENERROR", CISQLOPENERROR, 0x01000001, "16777217"},
      {"CIROLLBACKTRANSERROR", CIROLLBACKTRANSERROR, 0x01000007, "16777223"},
      {"CIDIRNOTEXIST", CIDIRNOTEXIST, 0x02000001, "33554433"},
      {"CIFILENOTEXIST", CIFILENOTEXIST, 0x02000004, "33554436"},
      {"CIFILEINUSEING", CIFILEINUSEING, 0x02000005, "33554437"},
      {"CIFILESIZEERROR", CIFILESIZEERROR, 0x02000008, "33554440"},
  };

  for (const TCodeCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Case.Value, Case.Expected);
    EXPECT_EQ(std::to_string(Case.Value), Case.Decimal);
  }
}

// ---------------------------------------------------------------------------------------------
// Separators are compared byte for byte: the lengths matter as much as the characters.

TEST(DefineUnitSeparators, ExactBytes) {
  // The explicit length makes the comparison cover exactly two bytes, so an extra or missing
  // character in the constant fails.
  EXPECT_EQ(CSCRLF, std::string_view("\x0D\x0A", 2));
  EXPECT_EQ(CSCMDSEPERATOR, std::string_view("\x0D\x0A\x0D\x0A", 4));
  // An ASSERT, because the next line reads element 0, which an empty separator would not have.
  ASSERT_EQ(CSTXTSEPERATOR.size(), 1u);
  EXPECT_EQ(CSTXTSEPERATOR[0], '\x01');
  // 0x3B is the semicolon, whatever the constant's name suggests.
  EXPECT_EQ(CSCOMMA, std::string_view("\x3B", 1));
  EXPECT_EQ(CSEQUALSIGN, std::string_view("\x3D", 1));
}

} // namespace
} // namespace ostrell
