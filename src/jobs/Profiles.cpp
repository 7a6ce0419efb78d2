/*
 * Reads, checks, edits and writes an INI file of server profiles while keeping the text around
 * them. The file is held as a list of lines, and Reparse derives the profiles and their problems
 * from it, so an edit changes lines first and then calls Reparse. One table ties each known key's
 * reader to its writer, and Put uses both to make sure that what it writes can be read back. Edits
 * stay in memory until Save. Put, Rename and Save return the reason for a failure, or an empty
 * string on success.
 */
#include "ostrell/jobs/Profiles.h"

#include "ostrell/platform/TlsStream.h"
#include "platform/Convert.h"
#include "platform/LocalDirs.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrell {

namespace {

constexpr std::string_view CSBlanks = " \t";
constexpr std::string_view CSFileForm = "file:";
constexpr std::string_view CSEnvironmentForm = "env:";

// ---- Small text helpers ------------------------------------------------------------------

bool HasControl(std::string_view AText) {
  // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative and
  // count as control characters. A tab counts as one, although it is also a blank.
  return std::any_of(AText.begin(), AText.end(), [](char AChar) {
    return static_cast<unsigned char>(AChar) < 0x20 || AChar == 0x7F;
  });
}

// Where a comment starts in the text after a key's "=": a ";" or "#" after a blank, or
// npos.
size_t CommentStart(std::string_view AText) {
  // Starts at 1 because a comment needs a blank before it, so "a;b" holds none. The result is the
  // index of that blank, not of the mark: "22 ; old" gives 2.
  for (size_t i = 1; i < AText.size(); ++i) {
    if ((AText[i] == ';' || AText[i] == '#') && CSBlanks.find(AText[i - 1]) != AText.npos) {
      return i - 1;
    }
  }
  return std::string_view::npos;
}

// Upper and lower case are the same here. Other words, such as "on", give no value, so the caller
// can report them instead of taking them for false.
std::optional<bool> Boolean(std::string_view AText) {
  const std::string lower = LowerAscii(AText);
  if (lower == "yes" || lower == "true" || lower == "1") {
    return true;
  }
  if (lower == "no" || lower == "false" || lower == "0") {
    return false;
  }
  return std::nullopt;
}

// ASCII letters, digits and "_", not starting with a digit. The empty name is refused, which makes
// a bare "env:" an error in ReadPassword.
bool IsVariableName(std::string_view AText) {
  if (AText.empty() || (AText[0] >= '0' && AText[0] <= '9')) {
    return false;
  }
  return std::all_of(AText.begin(), AText.end(), [](char AChar) {
    return AChar == '_' || (AChar >= 'a' && AChar <= 'z') || (AChar >= 'A' && AChar <= 'Z') ||
           (AChar >= '0' && AChar <= '9');
  });
}

// "~/x" in the home folder, a relative path beside the profiles file.
std::string FilePath(std::string_view AValue, const std::string& AFileName) {
  // Only the "~" is cut off, so its "/" joins the two parts: "~/ca.pem" becomes the home folder
  // plus "/ca.pem". A form like "~name/x" is not expanded and counts as a relative path.
  if (AValue.starts_with("~/")) {
    return HomeDirectory() + std::string(AValue.substr(1));
  }
  if (AValue.starts_with('/')) {
    return std::string(AValue);
  }
  return DirectoryOf(AFileName) + "/" + std::string(AValue);
}

// ---- The keys a profile knows ----------------------------------------------------------

std::string PasswordText(const TPasswordSource& ASource) {
  switch (ASource.Kind) {
  case TPasswordSource::TKind::Prompt:
    return "prompt";
  case TPasswordSource::TKind::Keyring:
    return "keyring";
  case TPasswordSource::TKind::File:
    return std::string(CSFileForm) + ASource.Value;
  case TPasswordSource::TKind::Environment:
    return std::string(CSEnvironmentForm) + ASource.Value;
  }
  return {};
}

// One row per key. Reparse calls Read for a line of the file. Put calls Write for the new value
// and then tries Read on it, so the two must agree on the spelling.
struct TKnownKey {
  std::string_view Name;
  // Reads AValue into AProfile; why it cannot, or "".
  std::string (*Read)(TProfile& AProfile, std::string_view AValue, const std::string& AFileName);
  // The value as the writer spells it; "" when the key is not written.
  std::string (*Write)(const TProfile& AProfile);
  // The key stays in the file even at its default once it is there.
  bool KeptAtDefault;
};

std::string ReadHost(TProfile& AProfile, std::string_view AValue, const std::string&) {
  // "[::1]" is stored as "::1". The size test leaves "[]" alone, and the bracket check below then
  // refuses it.
  if (AValue.size() > 2 && AValue.front() == '[' && AValue.back() == ']') {
    AValue = AValue.substr(1, AValue.size() - 2); // an IPv6 address as URLs write it
  }
  if (AValue.empty() || AValue.find_first_of(" \t[]/") != AValue.npos) {
    return "\"" + std::string(AValue) + "\" is not a host name or address";
  }
  AProfile.Host = AValue;
  return {};
}

std::string ReadPort(TProfile& AProfile, std::string_view AValue, const std::string&) {
  uint32_t port = 0;
  // from_chars stops at the first character that is no digit, so "80x" would pass as 80 without
  // the digit check. A number too large for 32 bits sets ec, and the wide type lets 70000 be seen
  // as out of range instead of wrapping.
  const auto result = std::from_chars(AValue.data(), AValue.data() + AValue.size(), port);
  if (AValue.empty() || AValue.find_first_not_of("0123456789") != AValue.npos ||
      result.ec != std::errc() || port < 1 || port > 65535) {
    return "\"" + std::string(AValue) + "\" is not a port from 1 to 65535";
  }
  AProfile.Port = static_cast<int32_t>(port);
  return {};
}

std::string ReadUser(TProfile& AProfile, std::string_view AValue, const std::string&) {
  AProfile.User = AValue;
  return {};
}

// Stores where the password comes from, not the password. The words and prefixes must be in lower
// case, unlike the values of tls. A bare "file:" falls through to the error because it names no
// path.
std::string ReadPassword(TProfile& AProfile, std::string_view AValue,
                         const std::string& AFileName) {
  TPasswordSource& source = AProfile.Password;
  if (AValue == "prompt") {
    source = {TPasswordSource::TKind::Prompt, {}};
  } else if (AValue == "keyring") {
    source = {TPasswordSource::TKind::Keyring, {}};
  } else if (AValue.starts_with(CSFileForm) && AValue.size() > CSFileForm.size()) {
    source = {TPasswordSource::TKind::File, FilePath(AValue.substr(CSFileForm.size()), AFileName)};
  } else if (AValue.starts_with(CSEnvironmentForm) &&
             IsVariableName(AValue.substr(CSEnvironmentForm.size()))) {
    source = {TPasswordSource::TKind::Environment,
              std::string(AValue.substr(CSEnvironmentForm.size()))};
  } else {
    // The value may be the password itself: it is not repeated.
    return "the value is not prompt, keyring, file:PATH or env:VARIABLE; a password is never "
           "kept in this file (put it in a file of mode 600 and write file:PATH)";
  }
  return {};
}

std::string ReadTls(TProfile& AProfile, std::string_view AValue, const std::string&) {
  const std::optional<bool> value = Boolean(AValue);
  if (!value) {
    return "\"" + std::string(AValue) + "\" is not yes or no";
  }
  AProfile.Tls = *value;
  return {};
}

std::string ReadCaFile(TProfile& AProfile, std::string_view AValue, const std::string& AFileName) {
  AProfile.CaFile = FilePath(AValue, AFileName);
  return {};
}

std::string ReadPin(TProfile& AProfile, std::string_view AValue, const std::string&) {
  // An accepted value keeps the case it was written in.
  if (!IsSha256Hex(AValue)) {
    return "\"" + std::string(AValue) + "\" is not 64 hexadecimal digits";
  }
  AProfile.PinSha256 = AValue;
  return {};
}

// The order here is the order in which Put writes keys into a new section. The names must be in
// lower case, since lookups compare them with lowered text. An empty string from a Write function
// means that the key is at its default or unset.
const TKnownKey CKnownKeys[] = {
    {"host", ReadHost, [](const TProfile& A) { return A.Host; }, true},
    {"port", ReadPort,
     [](const TProfile& A) {
       return A.Port == CIDefaultPort ? std::string() : std::to_string(A.Port);
     },
     true},
    {"user", ReadUser, [](const TProfile& A) { return A.User; }, false},
    {"password", ReadPassword,
     [](const TProfile& A) {
       return A.Password.Kind == TPasswordSource::TKind::Prompt ? std::string()
                                                                : PasswordText(A.Password);
     },
     true},
    {"tls", ReadTls, [](const TProfile& A) { return A.Tls ? std::string("yes") : std::string(); },
     true},
    {"cacert", ReadCaFile, [](const TProfile& A) { return A.CaFile; }, false},
    {"pin-sha256", ReadPin, [](const TProfile& A) { return A.PinSha256; }, false},
};

// Expects a name that is already in lower case; "Host" would not be found. Null means a key that
// the profile carries along in Other.
const TKnownKey* KnownKey(std::string_view ALowerName) {
  for (const TKnownKey& key : CKnownKeys) {
    if (key.Name == ALowerName) {
      return &key;
    }
  }
  return nullptr;
}

// The value a known key has in AProfile as the writer would spell it, with the defaults
// spelt out: what tells whether a line in the file still says the same.
std::string Spelt(const TKnownKey& AKey, const TProfile& AProfile) {
  // These three keys have a default that their Write function turns into an empty string.
  // Comparing or writing a line that is already in the file needs the real word or number instead.
  if (AKey.Name == "port") {
    return std::to_string(AProfile.Port);
  }
  if (AKey.Name == "password") {
    return PasswordText(AProfile.Password);
  }
  if (AKey.Name == "tls") {
    return AProfile.Tls ? "yes" : "no";
  }
  return AKey.Write(AProfile);
}

// Why a value cannot be written as "key = VALUE" and read back the same; "" when it can.
std::string ValueProblem(std::string_view AKey, std::string_view AValue) {
  // A line break inside a value would split the line in two on the next parse, and the rest could
  // be read as another key or a header.
  if (HasControl(AValue)) {
    return std::string(AKey) + ": a value cannot hold a control character";
  }
  // Reparse trims values, so an outer blank would be lost on reading back.
  if (!AValue.empty() && (CSBlanks.find(AValue.front()) != AValue.npos ||
                          CSBlanks.find(AValue.back()) != AValue.npos)) {
    return std::string(AKey) + ": a value cannot start or end with a blank";
  }
  // The writer puts a blank after "=", so a value that starts with ";" or "#" would be read as a
  // comment. "a;b" is fine, "a ;b" is not.
  if (AValue.starts_with(';') || AValue.starts_with('#') ||
      CommentStart(AValue) != std::string_view::npos) {
    return std::string(AKey) + ": a value cannot hold \";\" or \"#\" after a blank, which starts "
                               "a comment";
  }
  return {};
}

std::string KeyProblem(std::string_view AKey) {
  // The empty test comes first, as size() - 1 and front() need at least one character. The others
  // are keys that Reparse would split at the wrong "=", trim, or take for a header or a comment.
  if (AKey.empty() || HasControl(AKey) || AKey.find('=') != AKey.npos ||
      AKey.find_first_of(CSBlanks) == 0 || AKey.find_last_of(CSBlanks) == AKey.size() - 1 ||
      AKey.front() == '[' || AKey.front() == ';' || AKey.front() == '#') {
    return "\"" + std::string(AKey) + "\" cannot be a key";
  }
  // A second "Host" in Other would compete with the profile's own host line, because keys are
  // compared in lower case.
  if (KnownKey(LowerAscii(AKey)) != nullptr) {
    return "\"" + std::string(AKey) + "\" is a key of the profile itself, not another one";
  }
  return {};
}

// A profile as it is to be written: cacert and pin-sha256 imply tls.
TProfile Normalised(TProfile AProfile) {
  // Reparse applies the same rule when reading, so a profile compares equal before and after it is
  // written.
  if (!AProfile.CaFile.empty() || !AProfile.PinSha256.empty()) {
    AProfile.Tls = true;
  }
  return AProfile;
}

std::string LocationOf(const std::string& AFileName, size_t ALine) {
  // Line indexes count from 0 and messages from 1: index 4 is shown as ":5: ".
  return AFileName + ":" + std::to_string(ALine + 1) + ": ";
}

} // namespace

// ---- Where ---------------------------------------------------------------------------------

std::string ProfilesFile() {
  // Empty when there is no configuration directory, so a caller has to check before using it as a
  // path.
  const std::string config = ConfigDirectory();
  return config.empty() ? std::string() : config + "/servers.ini";
}

std::string LoginName() {
  // The account database is asked first, for the effective user, and the environment serves only
  // as a fallback. The name is copied on return, since getpwuid hands out storage that a later
  // call may overwrite. The result is empty when no source has a name.
  if (const passwd* entry = ::getpwuid(::geteuid());
      entry != nullptr && entry->pw_name != nullptr && entry->pw_name[0] != '\0') {
    return entry->pw_name;
  }
  for (const char* variable : {"USER", "LOGNAME"}) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] != '\0') {
      return value;
    }
  }
  return {};
}

std::string ProfileNameProblem(std::string_view AName) {
  if (AName.empty()) {
    return "a profile needs a name";
  }
  // Reparse ends a header at its first "]", so a name holding one would come back cut short.
  if (HasControl(AName) || AName.find_first_of("[]:/") != AName.npos) {
    return "\"" + std::string(AName) +
           "\" cannot name a profile: no control character, \"[\", \"]\", \":\" or \"/\"";
  }
  // Names are trimmed when a header is read, so outer blanks would not survive. The empty name has
  // returned above, which front() and back() rely on.
  if (CSBlanks.find(AName.front()) != AName.npos || CSBlanks.find(AName.back()) != AName.npos) {
    return "\"" + std::string(AName) + "\" cannot name a profile: it starts or ends with a blank";
  }
  return {};
}

// ---- Reading -------------------------------------------------------------------------------

TProfiles TProfiles::Load(const std::string& AFileName) {
  TProfiles profiles;
  profiles.FFileName = AFileName;
  const TUniqueFd fd(::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    // A file that does not exist yet is no error: the result is an empty list that still knows its
    // file name, ready for Put and Save.
    if (errno != ENOENT) {
      profiles.FError = "cannot read " + AFileName + ": " + std::strerror(errno);
    }
    return profiles;
  }
  struct stat info {};
  // Checked on the open descriptor rather than on the path, so the answer is about the very file
  // that is read below.
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    profiles.FError = "cannot read " + AFileName + ": not a regular file";
    return profiles;
  }
  // A profiles file is a few lines; one that is not is no profiles file.
  constexpr off_t CMaxBytes = 1 << 20;
  if (info.st_size > CMaxBytes) {
    profiles.FError = "cannot read " + AFileName + ": larger than 1 MiB";
    return profiles;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      profiles.FError = "cannot read " + AFileName + ": " + std::strerror(errno);
      return profiles;
    }
    if (n == 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(CMaxBytes)) {
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  return Parse(text, AFileName);
}

TProfiles TProfiles::Parse(std::string_view AText, const std::string& AFileName) {
  TProfiles profiles;
  profiles.FFileName = AFileName;
  if (AText.starts_with("\xEF\xBB\xBF")) {
    AText.remove_prefix(3); // a byte order mark that an editor put there
  }
  // Each pass takes one line. The last may lack its newline, and a newline at the very end adds no
  // empty line after it.
  while (!AText.empty()) {
    const size_t end = AText.find('\n');
    std::string_view text = AText.substr(0, end);
    AText.remove_prefix(end == AText.npos ? AText.size() : end + 1);
    // The carriage return is dropped for good: Text ends lines with "\n" alone, so a file with
    // CRLF line ends changes to LF when saved.
    if (text.ends_with('\r')) {
      text.remove_suffix(1);
    }
    TLine line;
    line.Text = text;
    profiles.FLines.push_back(std::move(line));
  }
  profiles.Reparse();
  return profiles;
}

// Rebuilds the profiles, the problems and each line's Section, Key and Header from the line texts
// alone. Pointers that Find gave out earlier are invalid afterwards.
void TProfiles::Reparse() {
  FProfiles.clear();
  FProblems.clear();
  std::string section;
  bool inSection = false;
  // Where each profile's keys were, to name a key met twice.
  std::vector<std::vector<std::pair<std::string, size_t>>> seen;
  // Inside a section only the first problem is kept, on the profile itself. Outside one there is
  // no profile to carry it, so each goes to the file's own list.
  const auto problem = [&](size_t ALine, const std::string& AText) {
    const std::string located = LocationOf(FFileName, ALine) + AText;
    if (inSection && FProfiles.back().Problem.empty()) {
      FProfiles.back().Problem = located;
    } else if (!inSection) {
      FProblems.push_back(located);
    }
  };
  for (size_t i = 0; i < FLines.size(); ++i) {
    TLine& line = FLines[i];
    line.Header = false;
    line.Key.clear();
    const std::string_view trimmed = Trim(line.Text);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') {
      line.Section = section;
      continue;
    }
    if (trimmed.front() == '[') {
      const size_t close = trimmed.find(']');
      const std::string_view rest =
          close == trimmed.npos ? std::string_view() : Trim(trimmed.substr(close + 1));
      const std::string name =
          close == trimmed.npos ? std::string() : std::string(Trim(trimmed.substr(1, close - 1)));
      if (close == trimmed.npos || (!rest.empty() && rest.front() != ';' && rest.front() != '#')) {
        // The section is closed before the problem is reported, so it lands in the file's list and
        // not on the profile above. Keys that follow are not credited to that profile either.
        inSection = false;
        section.clear();
        line.Section.clear();
        problem(i, "\"" + std::string(trimmed) + "\" is not a section header like [name]");
        continue;
      }
      line.Header = true;
      section = name;
      line.Section = name;
      inSection = true;
      // Looked up before the new profile is added, as it would otherwise find itself. A second
      // [name] still gets its own entry with a problem, and Find keeps returning the first.
      const bool twice = Find(name) != nullptr;
      TProfile profile;
      profile.Name = name;
      FProfiles.push_back(std::move(profile));
      // Grows together with FProfiles, so that the same index serves both in the closing loop.
      seen.emplace_back();
      if (twice) {
        problem(i, "the profile [" + name + "] is defined twice");
      } else if (std::string why = ProfileNameProblem(name); !why.empty()) {
        problem(i, why);
      }
      continue;
    }
    line.Section = section;
    const size_t equal = trimmed.find('=');
    // "= x" has no key and is refused like a line without "=". The message quotes at most 40
    // characters of it.
    if (equal == trimmed.npos || equal == 0) {
      problem(i, "\"" + std::string(trimmed.substr(0, 40)) + "\" is not a line like key = value");
      continue;
    }
    line.Key = LowerAscii(Trim(trimmed.substr(0, equal)));
    if (!inSection) {
      problem(i, "the key \"" + line.Key + "\" stands before any [profile]");
      continue;
    }
    // The comment is looked for before trimming: in "key = ; note" the blank after "=" is what
    // marks ";" as a comment. Trimmed first, "; note" would become the value.
    std::string_view value = trimmed.substr(equal + 1);
    value = Trim(value.substr(0, CommentStart(value)));
    TProfile& profile = FProfiles.back();
    auto& keys = seen.back();
    const auto again = std::find_if(keys.begin(), keys.end(),
                                    [&](const auto& AKey) { return AKey.first == line.Key; });
    // The first value wins. The repeated line keeps its Key, by which Put recognises and drops it
    // later.
    if (again != keys.end()) {
      problem(i,
              line.Key + ": given twice (first at line " + std::to_string(again->second + 1) + ")");
      continue;
    }
    keys.emplace_back(line.Key, i);
    if (const TKnownKey* key = KnownKey(line.Key)) {
      if (value.empty()) {
        continue; // an empty value is the default
      }
      if (std::string why = key->Read(profile, value, FFileName); !why.empty()) {
        problem(i, line.Key + ": " + why);
      }
    } else {
      // Unknown keys are no error. They are kept with the name as it was written, so that Put can
      // write them again.
      profile.Other.emplace_back(std::string(Trim(trimmed.substr(0, equal))), std::string(value));
    }
  }
  // These checks need the whole section, as its keys may come in any order.
  for (size_t p = 0; p < FProfiles.size(); ++p) {
    TProfile& profile = FProfiles[p];
    const auto given = [&](std::string_view AKey) {
      for (const auto& [key, line] : seen[p]) {
        if (key == AKey) {
          return std::optional<size_t>(line);
        }
      }
      return std::optional<size_t>();
    };
    const std::optional<size_t> tlsLine = given("tls");
    // Only a tls line that was really given can contradict. Without one, the certificate settings
    // simply turn TLS on below.
    if (!profile.Tls && tlsLine && (!profile.CaFile.empty() || !profile.PinSha256.empty()) &&
        profile.Problem.empty()) {
      profile.Problem = LocationOf(FFileName, *tlsLine) +
                        "tls: \"no\" contradicts the cacert or pin-sha256 of the profile";
    }
    if (!profile.CaFile.empty() || !profile.PinSha256.empty()) {
      profile.Tls = true;
    }
    // A host that was given but refused has already left a more exact message, which this one must
    // not replace.
    if (profile.Host.empty() && profile.Problem.empty()) {
      profile.Problem = FFileName + ": [" + profile.Name + "]: host is required";
    }
  }
}

// Exact match, upper and lower case included. The pointer refers into FProfiles and holds only
// until the next edit reparses.
const TProfile* TProfiles::Find(std::string_view AName) const {
  for (const TProfile& profile : FProfiles) {
    if (profile.Name == AName) {
      return &profile;
    }
  }
  return nullptr;
}

// ---- Editing -------------------------------------------------------------------------------

std::optional<size_t> TProfiles::HeaderOf(std::string_view AName) const {
  for (size_t i = 0; i < FLines.size(); ++i) {
    // Section alone is not enough, since key and comment lines carry it too. With a name defined
    // twice, the first header is found, as in Find.
    if (FLines[i].Header && FLines[i].Section == AName) {
      return i;
    }
  }
  return std::nullopt;
}

// One past the last line that belongs to the section at AHeader: comments and blank lines
// right before the next header are that header's.
size_t TProfiles::SectionEnd(std::string_view AName, size_t AHeader) const {
  size_t end = AHeader + 1;
  size_t next = AHeader + 1;
  while (next < FLines.size() && !FLines[next].Header && FLines[next].Section == AName) {
    // The end moves past keys and unreadable lines, but not past blanks and comments. With [a],
    // host, a blank, "; about b" and [b] at 0 to 4, next stops at 4 and end stays at 2. In the
    // last section no header follows, so everything up to the end of the file belongs to it.
    if (!FLines[next].Key.empty() || !Trim(FLines[next].Text).empty()) {
      const std::string_view trimmed = Trim(FLines[next].Text);
      if (!FLines[next].Key.empty() || (trimmed.front() != ';' && trimmed.front() != '#')) {
        end = next + 1;
      }
    }
    ++next;
  }
  // The section's own comments between its keys stay with it.
  return next == FLines.size() ? next : end;
}

// Adds the profile, or updates the section of that name in place. All checks come before the first
// change to the lines, so a refused profile leaves everything as it was. Working on a copy also
// allows AProfile to be one of this object's own profiles, which Reparse destroys.
std::string TProfiles::Put(const TProfile& AProfile) {
  const TProfile profile = Normalised(AProfile);
  if (std::string why = ProfileNameProblem(profile.Name); !why.empty()) {
    return why;
  }
  if (profile.Host.empty()) {
    return "host is required";
  }
  // What the section is to hold, known keys first, as the writer spells them.
  std::vector<std::pair<std::string, std::string>> wanted;
  const std::optional<size_t> header = HeaderOf(profile.Name);
  const TProfile* before = Find(profile.Name);
  for (const TKnownKey& key : CKnownKeys) {
    std::string value = key.Write(profile);
    std::string why;
    TProfile check;
    // Each value goes through the reader into a scratch profile, so nothing is written that the
    // next load would refuse.
    if (!value.empty() && !(why = key.Read(check, value, FFileName)).empty()) {
      return std::string(key.Name) + ": " + why;
    }
    wanted.emplace_back(std::string(key.Name), std::move(value));
  }
  for (const auto& [key, value] : profile.Other) {
    if (std::string why = KeyProblem(key); !why.empty()) {
      return why;
    }
    wanted.emplace_back(key, value);
  }
  for (const auto& [key, value] : wanted) {
    if (std::string why = ValueProblem(key, value); !why.empty()) {
      return why;
    }
  }

  if (!header) {
    // A blank line sets the new section apart, unless the file is empty or already ends with one.
    if (!FLines.empty() && !Trim(FLines.back().Text).empty()) {
      FLines.push_back({});
    }
    FLines.push_back({"[" + profile.Name + "]", profile.Name, {}, true});
    for (const auto& [key, value] : wanted) {
      if (!value.empty()) {
        FLines.push_back({key + " = " + value, profile.Name, LowerAscii(key), false});
      }
    }
    Reparse();
    return {};
  }

  const size_t end = SectionEnd(profile.Name, *header);
  std::vector<TLine> lines(FLines.begin(),
                           FLines.begin() + static_cast<std::ptrdiff_t>(*header + 1));
  std::vector<bool> placed(wanted.size(), false);
  // Tracks the place just after the last key that is kept, where new keys will go. It starts right
  // below the header, for a section that keeps none.
  size_t lastKey = lines.size();
  for (size_t i = *header + 1; i < end; ++i) {
    TLine line = FLines[i];
    if (line.Key.empty()) {
      lines.push_back(std::move(line));
      continue;
    }
    const auto match = std::find_if(wanted.begin(), wanted.end(), [&](const auto& AWanted) {
      return LowerAscii(AWanted.first) == line.Key;
    });
    const size_t index = static_cast<size_t>(match - wanted.begin());
    // The order of the tests matters: without a match, index is one past the end of placed.
    if (match == wanted.end() || placed[index]) {
      continue; // a key the profile no longer has, or one given twice
    }
    placed[index] = true;
    const TKnownKey* known = KnownKey(line.Key);
    // A line that still says what the profile holds stays as it was written.
    if (known != nullptr && before != nullptr && Spelt(*known, *before) == Spelt(*known, profile)) {
      lines.push_back(std::move(line));
      lastKey = lines.size();
      continue;
    }
    // An optional key such as user, now unset, loses its line.
    if (known != nullptr && match->second.empty() && !known->KeptAtDefault) {
      continue;
    }
    std::string value = match->second;
    if (known != nullptr && value.empty()) {
      // Going from keyring back to prompt, Write gives an empty string, and the line becomes
      // "password = prompt" instead of vanishing.
      value = Spelt(*known, profile); // at its default, but the file spelt the key out
    }
    if (value.empty()) {
      continue;
    }
    // Only the value is exchanged; the key's own spelling and the comment stay. "Port=22 ; old"
    // with 2222 gives equal = 4, comment = 2 and the tail " ; old", so the line becomes "Port =
    // 2222 ; old". text views line.Text, so the new line has to be put together in full before it
    // is assigned.
    const std::string_view text = line.Text;
    const size_t equal = text.find('=');
    const size_t comment = CommentStart(text.substr(equal + 1));
    const std::string tail = comment == std::string_view::npos
                                 ? std::string()
                                 : std::string(text.substr(equal + 1 + comment));
    line.Text = std::string(Trim(text.substr(0, equal))) + " = " + value + tail;
    lines.push_back(std::move(line));
    lastKey = lines.size();
  }
  std::vector<TLine> added;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (!placed[i] && !wanted[i].second.empty()) {
      added.push_back({wanted[i].first + " = " + wanted[i].second, profile.Name,
                       LowerAscii(wanted[i].first), false});
    }
  }
  // New keys go in after the last kept key, ahead of the comments that close the section. This
  // must come before the rest of the file is appended, although lastKey would stay right either
  // way.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastKey), added.begin(), added.end());
  lines.insert(lines.end(), FLines.begin() + static_cast<std::ptrdiff_t>(end), FLines.end());
  FLines = std::move(lines);
  Reparse();
  return {};
}

// False when there is no such section, and then nothing changes. If the name is defined twice, one
// call removes the first section only.
bool TProfiles::Remove(std::string_view AName) {
  const std::optional<size_t> header = HeaderOf(AName);
  if (!header) {
    return false;
  }
  const size_t end = SectionEnd(AName, *header);
  FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(*header),
               FLines.begin() + static_cast<std::ptrdiff_t>(end));
  // A blank line that set the section apart goes with it where it would now stand at the
  // start, at the end or beside another.
  const size_t at = *header;
  // With [a], host, blank, [b], host, blank, [c] at 0 to 6, removing b erases 3 and 4. The blanks
  // at 2 and 5 then meet, and the second one goes.
  if (at < FLines.size() && Trim(FLines[at].Text).empty() &&
      (at == 0 || at + 1 == FLines.size() || Trim(FLines[at - 1].Text).empty())) {
    FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(at));
  } else if (at == FLines.size() && at > 0 && Trim(FLines[at - 1].Text).empty()) {
    FLines.pop_back();
  }
  Reparse();
  return true;
}

// Renaming to the same name is allowed and only rewrites the header. Keys and comments of the
// section are not touched.
std::string TProfiles::Rename(std::string_view AOld, std::string_view ANew) {
  if (std::string why = ProfileNameProblem(ANew); !why.empty()) {
    return why;
  }
  const std::optional<size_t> header = HeaderOf(AOld);
  if (!header) {
    return "there is no profile [" + std::string(AOld) + "]";
  }
  if (AOld != ANew && HeaderOf(ANew)) {
    return "a profile [" + std::string(ANew) + "] exists already";
  }
  std::string& text = FLines[*header].Text;
  // A line counts as a header only if it has a "]", so the search succeeds. What follows it, such
  // as a comment, is kept.
  const size_t close = text.find(']');
  text = "[" + std::string(ANew) + "]" + text.substr(close + 1);
  Reparse();
  return {};
}

// ---- Writing -------------------------------------------------------------------------------

std::string TProfiles::Text() const {
  // Every line gets a newline, the last one too, even if the file that was read had none there.
  std::string text;
  for (const TLine& line : FLines) {
    text += line.Text;
    text += '\n';
  }
  return text;
}

std::string TProfiles::Save() const {
  // The folder is made and the file replaced at the path that FollowedLink returns, while the
  // messages name the path that the caller gave.
  const std::string target = FollowedLink(FFileName);
  if (std::string failed = MakeDirectories(DirectoryOf(target)); !failed.empty()) {
    return "cannot write " + FFileName + ": " + failed;
  }
  // A new file holds no password, but says where they come from: the owner's alone.
  if (std::string failed = ReplaceFile(target, Text(), 0600); !failed.empty()) {
    return "cannot write " + FFileName + ": " + failed;
  }
  return {};
}

// ---- A password from a file ----------------------------------------------------------------

TPasswordFileRead ReadPasswordFile(const std::string& AFileName) {
  TPasswordFileRead result;
  // Returns a copy of the result, so a warning that was set before a read failed is still passed
  // on with the error.
  const auto failure = [&](int AErrno) {
    result.Error =
        "cannot read password file \"" + AFileName + "\": " + std::string(std::strerror(AErrno));
    return result;
  };
  // Unlike Load, this refuses only directories, so a password can also come from a pipe or a
  // device.
  const TUniqueFd fd(::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    return failure(errno);
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    return failure(errno);
  }
  if (S_ISDIR(info.st_mode)) {
    return failure(EISDIR);
  }
  // Mode 640 or 604 sets the warning and 600 does not. It does not stop the read: the password is
  // still returned.
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    result.Warning =
        "warning: password file \"" + AFileName + "\" is readable by group or others; chmod 600 it";
  }
  // Up to the first line end; whatever follows it is never read.
  std::string line;
  char chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure(errno);
    }
    const std::string_view got(chunk, static_cast<size_t>(n));
    const auto end = std::find_if(got.begin(), got.end(),
                                  [](char AChar) { return AChar == '\n' || AChar == '\r'; });
    // At the end of the file n is 0 and nothing is appended, so a password without a newline is
    // accepted. Stopping at "\r" too keeps it out of a password from a file with CRLF line ends.
    // Blanks belong to the password, and an empty first line gives an empty one.
    line.append(got.begin(), end);
    if (n == 0 || end != got.end()) {
      break;
    }
  }
  result.Password = std::move(line);
  return result;
}

} // namespace ostrell
