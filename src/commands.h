#pragma once

// The command layer lives in src/commands/; this header keeps the short include working.
#include "commands/commands.h"
