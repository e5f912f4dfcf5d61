// Without a write lease nothing here holds the output, so nothing waits on a stalled input.
#include "posix_files.h"

bool onLocalFileSystem(int)
{
    return true;
}
