#pragma once

// The accounts file: one "name:md5hex" line per user, the hex being the MD5 of the password,
// which is what the login request carries. Blank lines and lines starting with "#" are
// skipped. The file holds password equivalents, so it must not be readable or writable by
// group or others.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrell::server {

class TUsers {
public:
  // Nothing, with the reason in AError, when the file cannot be read, has a line that is not
  // "name:md5hex", names a user twice, or is open to group or others.
  static std::unique_ptr<TUsers> Load(const std::string& APath, std::string& AError);
  // The same over text already read; ASource names it in the messages.
  static std::unique_ptr<TUsers> Parse(std::string_view AText, const std::string& ASource,
                                       std::string& AError);

  // True when AUser exists and ADigest (hex, any case) is its password's digest.
  bool Check(std::string_view AUser, std::string_view ADigest) const;
  bool Contains(std::string_view AUser) const;
  size_t Count() const { return FDigests.size(); }

private:
  std::map<std::string, std::string, std::less<>> FDigests; // name -> lower-case hex digest
};

// A user name as the file can hold it: not empty, no ":" and no byte below 0x20.
bool IsValidUserName(std::string_view AName);

// Appends "AName:md5hex(APassword)" to the file at APath, creating it with mode 0600. Refuses
// (and leaves the file as it was) when the name is not valid or exists already, when the
// password is empty, or when the existing file is malformed or open to group or others.
// Returns the failure text, empty on success.
std::string AddUser(const std::string& APath, const std::string& AName,
                    const std::string& APassword);

// The password for --add-user: asked twice without echo when standard input is a terminal,
// else the first line of standard input. Nothing, with the reason in AError, when none
// could be read.
std::optional<std::string> ReadNewPassword(const std::string& AName, std::string& AError);

} // namespace ostrell::server
