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

// Nothing is ever owed here.
int placeOwed(OutputEnd &)
{
    return 0;
}

int settleOutput(OutputEnd &end, qint64 *ends, qint64 *size)
{
    *ends = end.at;
    *size = outputSize(end.file);
    return 0;
}

FastPath skipHole(FileHandle, OutputEnd &, qint64, qint64, qint64, qint64 *)
{
    return {Went::Plainly, 0};
}

FastPath shareInput(FileHandle, const FileFacts &, OutputEnd &, const FileFacts &)
{
    return {Went::Plainly, 0};
}

// Nothing to start: the final wait for storage has the last word.
int startWriteOut(FileHandle, qint64, qint64)
{
    return 0;
}
