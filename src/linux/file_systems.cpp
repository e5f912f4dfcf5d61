#include "file_systems.h"

#include <sys/vfs.h>

// What the tool may do on a file system, by its magic number as statfs reports it. A lease is
// trusted only where the suite has mounted the file system and watched the lease break; each
// of these keeps holes, so nothing is ever owed as a hole where none can be kept.
struct FileSystem {
    unsigned long magic;
    bool sharesBlocks;
    bool holesNeedPunching;
};
static constexpr FileSystem leaseProven[] = {
    {0xEF53, false, false},     // ext4 (its driver mounts ext2 and ext3 as well)
    {0x58465342, true, true},   // XFS
    {0x9123683E, true, false},  // btrfs
    {0x01021994, false, false}, // tmpfs
};

// Asked once per output, as every hole asks: the answer for the descriptor asked last is kept
// for the whole run, since the tool has one output and fstatfs is not free.
static const FileSystem *fileSystemOf(int output)
{
    static int askedFor = -1;
    static const FileSystem *found = nullptr;
    if (output != askedFor) {
        struct statfs fs;
        found = nullptr;
        if (fstatfs(output, &fs) == 0)
            for (const FileSystem &row : leaseProven)
                if (row.magic == (unsigned long)fs.f_type)
                    found = &row;
        askedFor = output;
    }
    return found;
}

// A lease is granted on FUSE too, but opens by the file system's other clients never break it;
// network file systems are written from other machines. Overlay file systems are left out as
// well: their upper layer can be written directly, past the overlay's lease. Local ones the
// suite does not mount (f2fs, FAT, exFAT, NTFS3, ...) get plain appends until a test mounts them.
bool leaseProvesAlone(int output)
{
    return fileSystemOf(output) != nullptr;
}

bool sharesBlocks(int output)
{
    const FileSystem *fs = fileSystemOf(output);
    return fs && fs->sharesBlocks;
}

bool holesNeedPunching(int output)
{
    const FileSystem *fs = fileSystemOf(output);
    return fs && fs->holesNeedPunching;
}
