#pragma once

// Kept where the tests have always found it.
#include "support/RunProgram.h"
