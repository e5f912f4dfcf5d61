#pragma once

// The command line split into words as the system's own splitter (CommandLineToArgvW) splits
// it, which drops the quotes: the words, and which of them had quotes of the line's own.
// Without Qt, so that a test program can hold it against the system's splitter.

#include <string>
#include <vector>

struct CommandWord {
    std::wstring text;
    bool quoted; // a double quote that quotes (not one escaped by a backslash) was part of it
};

// The program's name first; nothing for an empty line.
std::vector<CommandWord> splitCommandLine(const wchar_t *line);
