// Where the input and the output lie on a file system that can share blocks (XFS, btrfs), the
// kernel can append the input without the data passing through the tool, and the output takes
// no new space. The clone writes at an offset, so it is made only under the lease, and the
// kernel refuses it once O_APPEND is back on.
#include "exclusive_output.h"
#include "file_systems.h"
#include "system.h"

#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// A pair of file systems that answered that it cannot share is not asked again for the rest of
// the run: joining thousands of small files would otherwise pay a refused call for each.
// No file has device number 0, so the pair {0, 0} stands for none yet.
static std::pair<quint64, quint64> cannotShare;

// Answers given before anything is changed.
static bool refusal(int error)
{
    return error == EXDEV || error == EOPNOTSUPP || error == EINVAL || error == EBADF ||
           error == ENOTTY || error == EPERM || error == ETXTBSY || error == EISDIR;
}

// Under the lease: the clone, and what it appended; -1 where the output changed in a way the tool
// cannot account for.
static qint64 shareHeld(FileHandle input, const FileFacts &in, OutputEnd &end, const FileFacts &out,
                        OffsetWrites &writes)
{
    const int fd = int(end.file);
    const qint64 size = in.size;
    // Another program may have appended since the output was measured.
    if (end.at % end.blockSize != 0)
        return 0;
    file_clone_range range = {};
    range.src_fd = int(input);
    range.src_length = quint64(size);
    range.dest_offset = quint64(end.at);
    const OffsetCall call = startOffsetCall();
    const int cloned = ioctl(fd, FICLONERANGE, &range);
    const int error = errno;
    endOffsetCall(writes, call);
    qint64 appended = size;
    if (cloned != 0) {
        if (error == EXDEV || error == EOPNOTSUPP || error == ENOTTY)
            cannotShare = {in.volume, out.volume};
        if (refusal(error))
            return 0;
        // A file system that shares extent by extent can fail half-way (a full disk): what it
        // shared is the input's first bytes, in place, so the copy goes on after them and
        // nothing needs cutting back. The size tells only while the lease still holds: then
        // nobody else can have added to it.
        struct stat now;
        const bool sized = fstat(fd, &now) == 0;
        if (!sized || !outputHeldAlone())
            return sized && now.st_size == end.at ? 0 : -1;
        appended = now.st_size - end.at;
        if (appended < 0 || appended > size)
            return -1;
    }
    return appended;
}

FastPath shareInput(FileHandle input, const FileFacts &in, OutputEnd &end, const FileFacts &out)
{
    // Blocks are shared whole: the output's end must lie on a block boundary.
    if (!in.regular || in.size <= 0 || end.owedZeros > 0 || end.blockSize <= 0 ||
        end.at % end.blockSize != 0 || !sharesBlocks(int(end.file)) ||
        cannotShare == std::make_pair(in.volume, out.volume))
        return {Went::Plainly, 0};
    OffsetWrites writes = beginOffsetWrites(end);
    if (!writes.open)
        return {Went::Plainly, 0};
    const qint64 appended = shareHeld(input, in, end, out, writes);
    if (!endOffsetWrites(int(end.file), writes) || appended < 0)
        return {Went::Failed, 0};
    // The input goes on from where its shared part ends: anywhere else would repeat or lose data.
    if (lseek(int(input), appended, SEEK_SET) < 0)
        return {Went::Failed, 0};
    end.at += appended;
    return {appended == in.size ? Went::ToItsEnd : Went::Plainly, appended};
}
