#pragma once

// Whether two open files are one, with how sure the system can be: the self-append check
// refuses what may be the output, a pattern leaves out only what certainly is.

#include <windows.h>

enum class Identity { Different, Unsure, Same };

Identity identityOf(HANDLE a, HANDLE b);
