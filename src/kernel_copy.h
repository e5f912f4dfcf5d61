#pragma once

#include "write_out.h"

#include <sys/stat.h>

// Where the input and the output lie on a file system that can share blocks (XFS, btrfs), the
// kernel can append the input without the data passing through the tool, and the output takes
// no new space. The clone writes at an offset, so it is made only under the lease, and the
// kernel refuses it once O_APPEND is back on.

// Shares the freshly opened input's blocks at the output's end in one call, where the file
// systems and the offsets allow, and moves the input and end.at past what that appended.
// Returns how many bytes it appended: the input's size, the first part of it where the file
// system failed half-way, or 0 (the caller copies the rest). -1 when a failed call left the
// output longer by an amount the tool cannot account for, or the clone may have outlasted the
// lease.
qint64 shareWholeInput(int input, const struct stat &in, OutputEnd &end, dev_t outputDevice);
