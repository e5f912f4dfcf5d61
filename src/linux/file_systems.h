#pragma once

// What the output's file system allows the tool to do besides appending, asked for the
// descriptor given.

// True where every writer of a file goes through this kernel, so that a write lease proves the
// output is the tool's alone, and the suite has shown it (ext4, XFS, btrfs, tmpfs). Elsewhere
// (FUSE, network and cluster file systems, local ones no test mounts, unknown ones) the tool
// only ever appends, as any other program does.
bool leaseProvesAlone(int output);

// True where the file system can share blocks between files (XFS with reflink, btrfs).
bool sharesBlocks(int output);

// True where the file system keeps space it reserved past the end inside a hole made by writing
// past the end (XFS), so that the hole must be punched to take no space.
bool holesNeedPunching(int output);
