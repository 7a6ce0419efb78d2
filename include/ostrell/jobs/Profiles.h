#pragma once

// The profiles file: named servers that ostrell-cli and ostrell-desktop share,
// ~/.config/Ostrell/servers.ini (ProfilesFile()). One section per profile:
//
//     [work]
//     host = files.example.org      ; required
//     port = 8999                   ; default 8999
//     user = alice                  ; default: the login name
//     password = prompt             ; prompt | keyring | file:PATH | env:VARIABLE
//     tls = no                      ; yes | no (true/false/1/0 too)
//     cacert = /path/ca.pem         ; implies tls
//     pin-sha256 = 64 hex digits    ; implies tls
//
// A password itself never stands in this file: a "password" value of another form is
// refused, and the refusal does not repeat it. Keys this reader does not know are kept in
// TProfile::Other, so that a program may store settings of its own beside a profile.
//
// Both programs read the file with this code, not with Qt's QSettings: QSettings' INI form
// percent-encodes names and turns a value with commas into a list, so the two would not
// read one file alike. It is a parser of our own rather than inih because the writer must
// keep what it did not change, comments included, in place: inih hands over names and
// values only, without the lines they stood on.
//
// Syntax: "[name]" starts a profile; "key = value" lines belong to it; lines starting with
// ";" or "#" are comments, and so is the rest of a line from a ";" or "#" that follows a
// blank. Keys are compared without regard to ASCII case, profile names as written. Values
// are trimmed. A relative file path (file:, cacert) is taken relative to the folder of
// the profiles file, and "~/" is the home folder.

#include "ostrell/protocol/DefineUnit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrell {

// Where a profile's password comes from.
struct TPasswordSource {
  enum class TKind : uint8_t {
    Prompt,      // asked for on the terminal or in a dialog (the default)
    Keyring,     // the desktop's keyring; a program without one asks instead
    File,        // the first line of Value, a path
    Environment, // the environment variable Value
  };
  TKind Kind = TKind::Prompt;
  std::string Value;

  bool operator==(const TPasswordSource&) const = default;
};

struct TProfile {
  std::string Name; // the section's name
  std::string Host;
  int32_t Port = CIDefaultPort;
  std::string User; // empty: the login name (LoginName())
  TPasswordSource Password;
  bool Tls = false; // set by cacert and pin-sha256 too
  std::string CaFile;
  std::string PinSha256;
  // Keys this reader does not know, with their values, in the order of the file.
  std::vector<std::pair<std::string, std::string>> Other;
  // Why the profile cannot be used ("servers.ini:7: port: ..."); empty when it can. A
  // profile with a problem still shows its name and what could be read of it.
  std::string Problem;

  bool operator==(const TProfile&) const = default;
};

// $XDG_CONFIG_HOME/Ostrell/servers.ini (an absolute XDG_CONFIG_HOME only, as the XDG rules
// say), else ~/.config/Ostrell/servers.ini.
std::string ProfilesFile();

// The user's login name (from the password database, else $USER); empty when none is known.
std::string LoginName();

// The profiles file read into lines and profiles; edited in memory and written back whole.
class TProfiles {
public:
  TProfiles() = default;

  // Reads AFileName. A missing file is an empty one; one that cannot be read leaves
  // Error() set (and no profiles).
  static TProfiles Load(const std::string& AFileName);
  // The same from text, for a file already read; AFileName names it in problems and is
  // the base of relative paths.
  static TProfiles Parse(std::string_view AText, const std::string& AFileName);

  const std::string& FileName() const { return FFileName; }
  const std::string& Error() const { return FError; }
  const std::vector<TProfile>& Profiles() const { return FProfiles; }
  // The profile named AName (exactly), or nullptr.
  const TProfile* Find(std::string_view AName) const;
  // Lines that belong to no profile and could not be read (a key before any section, a line
  // that is neither a section, a key nor a comment), each "servers.ini:3: ...".
  const std::vector<std::string>& Problems() const { return FProblems; }

  // Makes the profile named AProfile.Name match AProfile: its known keys are updated where
  // they stand, added when missing and dropped when empty or at a default the file did not
  // spell out, its other keys become AProfile.Other; a new name is added at the end. Lines
  // of other profiles, comments and blank lines stay as they were. Returns why it cannot
  // be written (a name or a value that the file cannot hold), or "".
  std::string Put(const TProfile& AProfile);
  // Removes the profile named AName with its lines; false when there is none.
  bool Remove(std::string_view AName);
  // Gives the profile AOld the name ANew; why not, or "".
  std::string Rename(std::string_view AOld, std::string_view ANew);

  // The file as it would be written.
  std::string Text() const;
  // Writes Text() to FileName() in one step (a temporary file beside it, then a rename; a
  // link is written through), making its folder if need be. A new file is mode 0600, an
  // existing one keeps its mode. Returns why it failed, or "".
  std::string Save() const;

private:
  struct TLine {
    std::string Text;
    std::string Section; // the profile it belongs to; empty before the first
    std::string Key;     // lower case; empty for a header, a comment or a blank line
    bool Header = false;
  };

  void Reparse();
  size_t SectionEnd(std::string_view AName, size_t AHeader) const;
  std::optional<size_t> HeaderOf(std::string_view AName) const;

  std::string FFileName;
  std::string FError;
  std::vector<TLine> FLines;
  std::vector<TProfile> FProfiles;
  std::vector<std::string> FProblems;
};

// Why AName cannot be the name of a profile (empty, blanks at an end, a control character,
// "[", "]", or ":" and "/", which the remote syntax NAME:path could not tell apart); "" when
// it can.
std::string ProfileNameProblem(std::string_view AName);

// A password as a file holds it: its first line, without the line end; the file must be
// readable and no directory. A file that group or others may read is used with a warning.
struct TPasswordFileRead {
  std::optional<std::string> Password;
  std::string Warning; // shown, but the password is still used
  std::string Error;   // set exactly when Password is not
};
TPasswordFileRead ReadPasswordFile(const std::string& AFileName);

} // namespace ostrell
