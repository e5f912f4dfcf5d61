// Plain appends, for systems where the tool has no way to make the output its own: every byte
// is written at the end, zeros too, and nothing is shared.
#include "system.h"

#include <algorithm>

int appendData(OutputEnd &end, const char *data, qint64 size)
{
    return writeAtEnd(end, data, size);
}

int appendZeros(OutputEnd &end, qint64 size)
{
    static const char zeros[65536] = {};
    for (qint64 left = size; left > 0;) {
        const qint64 piece = std::min<qint64>(left, sizeof zeros);
        if (writeAtEnd(end, zeros, piece) != 0)
            return -1;
        left -= piece;
    }
    return 0;
}

int settleOwedZeros(OutputEnd &)
{
    return 0;
}

bool holdOutputEnd(OutputEnd &)
{
    return false;
}

bool outputHeldAlone()
{
    return false;
}

void letOutputGo() {}

bool findData(FileHandle, qint64, qint64, qint64 *, qint64 *)
{
    return false;
}

qint64 shareWholeInput(FileHandle, const FileFacts &, OutputEnd &, const FileFacts &)
{
    return 0;
}

// Nothing to start: the final flush has the last word.
int startWriteOut(FileHandle, qint64, qint64)
{
    return 0;
}
