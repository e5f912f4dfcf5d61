// Serves what it reads from its standard input through a named pipe to one reader, and closes
// the pipe once the reader took it all, as a program that produces data on Windows does. It
// starts the reader itself, with exactly the command line given, and ends with its exit code.
//   serve_pipe.exe NAME PROGRAM "COMMAND LINE"      (the pipe is \\.\pipe\NAME)
#include "start_child.h"

#include <windows.h>

#include <shellapi.h>

#include <string>

int wmain()
{
    int count = 0;
    wchar_t **words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words || count != 4)
        return 2;
    std::string data;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0)
        data.append(buffer, got);

    const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + words[1];
    const HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return 3;
    OVERLAPPED connect = {};
    connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const bool connected = ConnectNamedPipe(pipe, &connect) != 0;
    if (!connected && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_PIPE_CONNECTED)
        return 3;
    if (GetLastError() == ERROR_PIPE_CONNECTED)
        SetEvent(connect.hEvent);

    PROCESS_INFORMATION process;
    if (!startChild(words[2], words[3], &process))
        return 3;

    // A reader that never opens the pipe (it stopped before) must not keep this one waiting.
    const HANDLE either[] = {connect.hEvent, process.hProcess};
    if (WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0) {
        OVERLAPPED write = {};
        write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD put = 0;
        for (size_t done = 0; done < data.size(); done += put) {
            const DWORD want = DWORD(data.size() - done);
            if (!WriteFile(pipe, data.data() + done, want, nullptr, &write) &&
                GetLastError() != ERROR_IO_PENDING)
                break;
            if (!GetOverlappedResult(pipe, &write, &put, TRUE) || put == 0)
                break;
        }
        FlushFileBuffers(pipe); // until the reader took every byte
    }
    CloseHandle(pipe);

    DWORD code = 3;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &code))
        return 3;
    return int(code);
}
