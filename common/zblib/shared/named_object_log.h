// The log line of a named kernel object that the platform layer refused for
// its owner: someone who should not have made the name made it first.
#pragma once

// When this thread's last create or open of a named object was refused for
// the object's owner, logs at level -1 under `function` whose it is and
// returns true; otherwise logs nothing and returns false.
bool LogRefusedNamedObject(const char* function, const char* name);
