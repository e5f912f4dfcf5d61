#pragma once

#include <QtGlobal>
#include <sys/stat.h>

// The kernel can append a regular file to another without the data passing through the tool,
// sharing the blocks where the file system can (XFS, btrfs) or copying on the server (network
// file systems). Both calls write at an offset, so they are made only while the output is the
// tool's alone, at the end the tool knows; each call checks that right before it.

// Shares all of the freshly opened input's blocks at *outputEnd in one call, where the file
// system can and the offsets allow, and moves the input and *outputEnd past them. Returns how
// many bytes that appended: the input's size or 0. -1 when a failed call left the output longer
// and it could not be cut back.
qint64 shareInKernel(int input, const struct stat &in, int output, const struct stat &out,
                     qint64 *outputEnd);

// Lets the kernel append the input's next bytes, up to size, at *outputEnd, and moves *outputEnd
// past them. Returns how many it appended: fewer than size when it refused, failed or saw no
// more data, and the caller goes on with read and write, which tells which side failed and
// confirms an end.
qint64 copyInKernel(int input, const struct stat &in, int output, const struct stat &out,
                    qint64 *outputEnd, qint64 size);

// True where the output's file system copies on the server (network file systems): there the
// kernel's copy saves the data a trip. Elsewhere it is no faster than reading and writing, which
// can leave zero blocks as holes.
bool copiesOnServer(int output);
