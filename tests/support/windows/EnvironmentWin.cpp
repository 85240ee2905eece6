#include "Environment.h"

#include <cstdlib>

// The C runtime's copy, which getenv() and curl read.
void setEnv(const char* name, const char* value)
{
    ::_putenv_s(name, value);
}

void unsetEnv(const char* name)
{
    ::_putenv_s(name, "");
}
