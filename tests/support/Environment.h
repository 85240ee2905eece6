#pragma once

// Sets and removes variables of the test process's environment.
void setEnv(const char* name, const char* value);
void unsetEnv(const char* name);
