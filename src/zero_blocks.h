#pragma once

#include "write_out.h"

// Disk images are mostly zeros. Where the output can be held alone, whole blocks of zeros are
// not written: they are owed, and the next data is placed past them, which leaves a hole that
// reads as zeros and takes no space. The bytes are the same either way; only the allocation
// differs.

// Appends data the tool read. Whole zero blocks (at the output's block offsets) are owed where
// the output can be held alone. -1 when the output refused the data.
int appendData(OutputEnd &end, const char *data, qint64 size);

// Appends size zeros that need not be read (an input's hole): owed where the output can be held
// alone, written otherwise. -1 when the output refused them.
int appendZeros(OutputEnd &end, qint64 size);

// Places the zeros owed at the end now, with no data after them. -1 when the output refused.
int settleOwedZeros(OutputEnd &end);

// For an input with holes, read from position at, of which size bytes were announced: how many
// bytes from there are a hole, and how much data follows it. Leaves the input at that data.
// False where the file system cannot tell: the caller reads everything, zeros included.
bool findData(int input, qint64 at, qint64 size, qint64 *hole, qint64 *data);
