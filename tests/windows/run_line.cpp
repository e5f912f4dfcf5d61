// Starts a program with exactly the command line given, as cmd or PowerShell start one with
// what a user typed, and ends with its exit code. Started from Linux, wine makes the command
// line from the Unix arguments and puts quotes of its own in it.
//   run_line.exe PROGRAM "COMMAND LINE"
#include "start_child.h"

#include <windows.h>

#include <shellapi.h>

#include <string>

int wmain()
{
    int count = 0;
    wchar_t **words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words || count != 3)
        return 2;
    PROCESS_INFORMATION process;
    if (!startChild(words[1], words[2], &process))
        return 3;
    DWORD code = 3;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &code))
        return 3;
    return int(code);
}
