// Removes the scratch folders that killed test processes left, with what is mounted in them, and
// their network namespaces, and puts back the system-wide settings they left changed; test.sh runs
// it after each build's tests.
#include "support.h"

#include <cstdio>

int main()
{
    for (const std::string &folder : sweepScratchLeftovers())
        std::printf("removed %s, left by a test process that was killed\n", folder.c_str());
    for (const std::string &name : sweepNetworkNamespaces())
        std::printf("removed the network namespace %s, left by a test process that was killed\n",
                    name.c_str());
    for (const std::string &setting : sweepSystemSettings())
        std::printf("%s, left changed by a test process that was killed\n", setting.c_str());
    return 0;
}
