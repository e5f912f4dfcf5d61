#pragma once

// Starts a program with exactly the command line given, sharing this one's standard streams.

#include <windows.h>

#include <string>

inline bool startChild(const wchar_t *program, std::wstring line, PROCESS_INFORMATION *process)
{
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    HANDLE *streams[] = {&start.hStdInput, &start.hStdOutput, &start.hStdError};
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        *streams[i] = GetStdHandle(which[i]);
        SetHandleInformation(*streams[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    // CreateProcessW may write into the line: it is this function's own copy.
    return CreateProcessW(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                          process) != 0;
}
