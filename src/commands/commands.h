#pragma once

// The command layer of the pages. The table (table.h) lists every command with where it runs and
// who may call it; the bodies live by concern: settings, profiles, sign-in and the session's
// network status, reset and clear data. The credentials file is credentials.h's.
#include "commands/profiles.h"
#include "commands/records.h"
#include "commands/session.h"
#include "commands/settings.h"
#include "commands/signin.h"
#include "commands/state.h"
#include "commands/table.h"
