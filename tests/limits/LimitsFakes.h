#pragma once

// The tray tests' fakes: the shared clock and log capture, and the fake
// session operations.
#include "FakeClock.h"
#include "FakeOperations.h"
#include "LogCapture.h"
