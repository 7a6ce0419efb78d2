#pragma once

#include <string>
#include <string_view>

namespace ostrell {

// The MD5 digest (RFC 1321) of the bytes of AData as 32 lowercase hexadecimal digits, first
// digest byte first, high half-byte first: the form the services expect on the "Password"
// line of a login.
std::string MD5Hex(std::string_view AData);

} // namespace ostrell
