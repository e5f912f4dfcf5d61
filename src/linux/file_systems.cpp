#include "file_systems.h"

#include <sys/vfs.h>

// Magic numbers as statfs reports them.
enum : unsigned long {
    ext2to4 = 0xEF53,
    xfs = 0x58465342,
    btrfs = 0x9123683E,
    f2fs = 0xF2F52010,
    tmpfs = 0x01021994,
    exfat = 0x2011BAB0,
    fat = 0x4d44,
    ntfs3 = 0x7366746e,
    jfs = 0x3153464a,
    nilfs2 = 0x3434,
    udf = 0x15013346,
};

// The tool has one output per run: its file system is asked once.
static unsigned long typeOf(int output)
{
    static unsigned long type = 0;
    static bool asked = false;
    if (!asked) {
        struct statfs fs;
        type = fstatfs(output, &fs) == 0 ? (unsigned long)fs.f_type : 0;
        asked = true;
    }
    return type;
}

// A lease is granted on FUSE too, but opens by the file system's other clients never break it;
// network file systems are written from other machines. Overlay file systems are left out as
// well: their upper layer can be written directly, past the overlay's lease.
static bool local(unsigned long type)
{
    switch (type) {
    case ext2to4:
    case xfs:
    case btrfs:
    case f2fs:
    case tmpfs:
    case exfat:
    case fat:
    case ntfs3:
    case jfs:
    case nilfs2:
    case udf:
        return true;
    default:
        return false;
    }
}

bool leaseProvesAlone(int output)
{
    return local(typeOf(output));
}

bool sharesBlocks(int output)
{
    return typeOf(output) == xfs || typeOf(output) == btrfs;
}

bool holesNeedPunching(int output)
{
    return typeOf(output) == xfs;
}
