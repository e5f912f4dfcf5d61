// Plain appends, for systems where the tool has no way to make the output its own: every byte
// is written at the end, zeros too, and nothing is shared.
#include "system.h"

int appendData(OutputEnd &end, const char *data, qint64 size)
{
    return writeAtEnd(end, data, size);
}

int appendZeros(OutputEnd &end, qint64 size)
{
    return writeZeros(end, size);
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
