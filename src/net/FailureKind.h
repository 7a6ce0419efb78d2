#pragma once

// The failure kinds live with the failure value in the platform layer.
#include "platform/Failure.h"
