#pragma once

#include "system.h"

#include <QString>

// Appends the whole input to the end of the open output, one chunk at a time, and rewrites the
// progress text on standard error after every chunk. Messages name the input as shown, and the
// output as outputPath. Returns 0 when the input was copied to its end, -1 once a failure message
// has been written.
int appendInputFile(const FileName &name, FileHandle output, const QString &outputPath,
                    double totalMiB, int chunkSize);
