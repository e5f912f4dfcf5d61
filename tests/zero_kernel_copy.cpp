// Loaded before the C library, this makes the kernel copy answer as some file systems do for
// data they hold: nothing copied, as at the end of the input. This kernel never does.
#include <unistd.h>

extern "C" ssize_t copy_file_range(int, off64_t *, int, off64_t *, size_t, unsigned int)
{
    return 0;
}
