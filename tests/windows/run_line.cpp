// Starts a program with exactly the command line given, as cmd or PowerShell start one with
// what a user typed, and ends with its exit code. Started from Linux, wine makes the command
// line from the Unix arguments and puts quotes of its own in it.
//   run_line.exe PROGRAM "COMMAND LINE"
#include <windows.h>

#include <shellapi.h>

#include <string>

int wmain()
{
    int count = 0;
    wchar_t **words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words || count != 3)
        return 2;
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    HANDLE *streams[] = {&start.hStdInput, &start.hStdOutput, &start.hStdError};
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        *streams[i] = GetStdHandle(which[i]);
        SetHandleInformation(*streams[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    std::wstring line = words[2]; // CreateProcessW may write into it
    PROCESS_INFORMATION process;
    if (!CreateProcessW(words[1], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                        &process))
        return 3;
    DWORD code = 3;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &code))
        return 3;
    return int(code);
}
