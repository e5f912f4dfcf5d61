// Removes the scratch folders that killed test processes left, with what is mounted in them;
// test.sh runs it after each build's tests.
#include "support.h"

#include <cstdio>

int main()
{
    for (const std::string &folder : sweepScratchLeftovers())
        std::printf("removed %s, left by a test process that was killed\n", folder.c_str());
    return 0;
}
