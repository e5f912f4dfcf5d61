// Write-out as the copy goes.
#include "system.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Enough to keep the disk busy while the copy goes on; small enough that the final flush is
// short and the page cache holds little dirty data of ours.
static constexpr qint64 writeOutWindow = qint64(32) << 20;
// Small inputs are started together: one request per small file would cost more than it saves.
static constexpr qint64 smallestStart = qint64(1) << 20;

// Pipes and devices answer ESPIPE, file systems without the call EINVAL or ENOSYS: there is
// nothing to start, and the final flush has the last word.
static bool notApplicable(int error)
{
    return error == ESPIPE || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
           error == EINTR;
}

int startWriteOut(FileHandle output, qint64 begin, qint64 end)
{
    const int fd = int(output);
    // Lives for the whole run: the small inputs' bytes not started yet reach across inputs.
    static qint64 notStartedFrom = -1;
    if (notStartedFrom < 0 || notStartedFrom > begin)
        notStartedFrom = begin;
    if (end - notStartedFrom < smallestStart)
        return 0;
    begin = notStartedFrom;
    notStartedFrom = end;
    if (sync_file_range(fd, begin, end - begin, SYNC_FILE_RANGE_WRITE) != 0)
        return notApplicable(errno) ? 0 : -1;
    const qint64 waitTo = end - writeOutWindow;
    if (waitTo <= 0)
        return 0;
    const qint64 waitFrom = std::max<qint64>(0, begin - writeOutWindow);
    // The wait also reports (and consumes) a write-back error, so it must be looked at here.
    const unsigned wait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (sync_file_range(fd, waitFrom, waitTo - waitFrom, wait) != 0)
        return notApplicable(errno) ? 0 : -1;
    return 0;
}
