/*
 * Changes the calling process's environment through POSIX setenv and unsetenv.
 */
#include "Environment.h"

#include <cstdlib>

// The final 1 overwrites an existing value.
void setEnv(const char* name, const char* value)
{
    ::setenv(name, value, 1);
}

void unsetEnv(const char* name)
{
    ::unsetenv(name);
}
