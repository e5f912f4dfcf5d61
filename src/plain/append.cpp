// Plain appends, for systems where the tool has no way to make the output its own: every byte
// is written at the end, zeros too, and nothing is shared.
#include "plain/appends.h"
#include "system.h"

int appendData(OutputEnd &end, const char *data, qint64 size)
{
    return writeAtEnd(end, data, size);
}

int appendZeros(OutputEnd &end, qint64 size)
{
    return writeZeros(end, size);
}

int settleOutput(OutputEnd &end, qint64 *size)
{
    *size = outputSize(end.file);
    return 0;
}

bool findData(FileHandle, const OutputEnd &, qint64, qint64, qint64 *, qint64 *)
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
