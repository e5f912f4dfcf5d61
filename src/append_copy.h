#pragma once

#include "system.h"

#include <QString>

// Appends the whole input named by path to the end of the open output, one chunk at a time,
// and rewrites the progress text on standard error after every chunk. outputPath names the
// output in messages. Returns 0 when the input was copied to its end, -1 once a failure message
// has been written.
int appendInputFile(QString path, FileHandle output, const QString &outputPath, double totalMiB,
                    int chunkSize);
