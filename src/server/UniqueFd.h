#pragma once

#include "platform/UniqueFd.h"

namespace ostrell::server {

using ostrell::TUniqueFd;

} // namespace ostrell::server
