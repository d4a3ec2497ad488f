// The partial-transcript headers in one, for the files not yet moved to the one they use.
#pragma once

#include "partial/coverage.h"
#include "partial/dedupe.h"
#include "partial/duration.h"
