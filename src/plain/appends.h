#pragma once

// What the systems' folders share among themselves: bytes written where the system puts appended
// data. The core appends only through system.h.

#include "system.h"

// Appends size bytes at the real end, whoever else appends.
int writeAtEnd(OutputEnd &end, const char *data, qint64 size);
// Appends size zeros as data.
int writeZeros(OutputEnd &end, qint64 size);
// The output's length now, as others may have added to it; 0 where it has none.
qint64 outputSize(FileHandle output);
