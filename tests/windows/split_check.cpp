// Splits command lines with the tool's splitter and with the system's (CommandLineToArgvW), and
// reports on standard error what the tool's splitter made of each: its words separated by |,
// each after Q when it was quoted and U when not, and where the system's words differ, those.
//   split_check.exe < LINES       one report line per line of standard input (UTF-8)
//   split_check.exe random N      N lines of blanks, tabs, quotes, backslashes, a and *, and
//                                 how many of them the two split differently
#include "command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <string>

static std::string utf8(const std::wstring &text)
{
    std::string bytes(size_t(text.size()) * 4, '\0');
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), bytes.data(),
                                           int(bytes.size()), nullptr, nullptr);
    bytes.resize(size_t(length > 0 ? length : 0));
    return bytes;
}

static void report(const std::string &text)
{
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), DWORD(text.size()), &written, nullptr);
}

// The tool's split, and the system's where it differs; empty when they agree.
static std::wstring difference(const std::wstring &line, std::wstring *split)
{
    const std::vector<CommandWord> words = splitCommandLine(line.c_str());
    std::wstring mine, theirs;
    for (const CommandWord &word : words)
        mine += (mine.empty() ? L"" : L"|") + std::wstring(word.quoted ? L"Q" : L"U") + word.text;
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(line.c_str(), &count);
    bool alike = arguments && size_t(count) == words.size();
    for (int i = 0; arguments && i < count; ++i) {
        theirs += (i ? L"|" : L"") + std::wstring(arguments[i]);
        alike = alike && words[size_t(i)].text == arguments[i];
    }
    LocalFree(arguments);
    *split = mine;
    return alike ? std::wstring() : theirs;
}

int wmain()
{
    int count = 0;
    wchar_t **words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words && count == 3 && std::wstring(words[1]) == L"random") {
        const long lines = _wtol(words[2]);
        const wchar_t alphabet[] = L" \t\"\\a*";
        unsigned long long state = 20240611;
        long differ = 0;
        std::string shown;
        for (long n = 0; n < lines; ++n) {
            std::wstring line;
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const unsigned length = 1 + unsigned(state >> 33) % 14;
            for (unsigned i = 0; i < length; ++i) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                line += alphabet[(state >> 33) % 6];
            }
            std::wstring split;
            const std::wstring theirs = difference(line, &split);
            if (theirs.empty())
                continue;
            if (++differ <= 5)
                shown += "[" + utf8(line) + "] " + utf8(split) + " / " + utf8(theirs) + "\n";
        }
        report(std::to_string(lines) + " lines, " + std::to_string(differ) +
               " split differently\n" + shown);
        return 0;
    }
    std::string input;
    char buffer[4096];
    DWORD got;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got)
        input.append(buffer, got);
    for (size_t at = 0; at < input.size();) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos)
            end = input.size();
        const std::string bytes = input.substr(at, end - at);
        at = end + 1;
        std::wstring line(bytes.size(), L'\0');
        line.resize(size_t(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()),
                                               line.data(), int(line.size()))));
        std::wstring split;
        const std::wstring theirs = difference(line, &split);
        report(utf8(split) + (theirs.empty() ? "" : " / system: " + utf8(theirs)) + "\n");
    }
    return 0;
}
