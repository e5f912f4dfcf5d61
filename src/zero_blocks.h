#pragma once

#include <QtGlobal>

// Disk images are mostly zeros. While the output is the tool's alone, whole blocks of zeros are
// not written: the output is made longer over them instead, which leaves a hole that reads as
// zeros and takes no space. The bytes are the same either way; only the allocation differs.

// Appends data at *outputEnd and moves it past them. Whole zero blocks (blockSize bytes at the
// output's block offsets) become holes while the output is held alone. -1 when the output
// refused the data.
int appendBytes(int output, const char *data, qint64 size, qint64 *outputEnd, qint64 blockSize);

// Appends size zero bytes that need not be read (an input's hole): a hole while the output is
// held alone, written zeros otherwise. -1 when the output refused them.
int appendZeros(int output, qint64 size, qint64 *outputEnd);

// For an input with holes, read from position at, of which size bytes were announced: how many
// bytes from there are a hole, and how much data follows it. Leaves the input at that data.
// False where the file system cannot tell: the caller reads everything, zeros included.
bool findData(int input, qint64 at, qint64 size, qint64 *hole, qint64 *data);
