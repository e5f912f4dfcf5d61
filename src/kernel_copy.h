#pragma once

#include <QFile>

// The kernel can append a regular file to another without the data passing through the
// tool, and shares the blocks where the file system can (XFS, btrfs) or copies on the server
// (network file systems). It refuses a descriptor opened for appending, so it writes through
// a second one, at the output's end.

// Opens that second descriptor as writer. False when there is none to be had: either file is
// not a regular file, or the output cannot be opened again.
bool openOffsetWriter(const QFile &input, const QFile &output, QFile &writer);

// Shares all of the freshly opened input's blocks with the writer's end in one call, where the
// file system can and the offsets allow. Returns how many bytes that appended, 0 where it could
// not, and -1 when the input's position could not be moved past them.
qint64 shareInKernel(const QFile &input, const QFile &writer);

// Lets the kernel append the input's next bytes, up to size in all, at outputEnd (the output's
// current size), adding what it appended to *filled. False when it refused, failed or saw no more
// data: the caller goes on with read and write from where it stopped, which also tells which side
// failed and confirms an end.
bool copyInKernel(const QFile &input, const QFile &writer, qint64 outputEnd, qint64 size,
                  qint64 *filled);
