// Standard error, the command line and the process on Windows.
#include "command_line.h"
#include "identity.h"
#include "system.h"
#include "wide.h"

#include <algorithm>

#include <windows.h>

#include <shellapi.h>

static HANDLE standardError()
{
    return GetStdHandle(STD_ERROR_HANDLE);
}

// A console gets characters; a file or a pipe gets bytes.
static bool onConsole()
{
    static const bool console = [] {
        DWORD mode;
        return GetConsoleMode(standardError(), &mode) != 0;
    }();
    return console;
}

void prepareProcess()
{
    // A missing disk or a broken medium is a message of the tool's, not a dialog.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

// Name order as NTFS keeps it: ordinal, case ignored (part1, part10, part2).
static bool comesBefore(const QString &a, const QString &b)
{
    const int order = CompareStringOrdinal(wide(a), int(a.size()), wide(b), int(b.size()), TRUE);
    return order == CSTR_LESS_THAN || (order == CSTR_EQUAL && a < b);
}

// A name typed under Win32's rules as the system makes it full: a device's name becomes
// \\.\NUL, \\.\COM1.
static bool fullPath(const QString &typed, QString *full)
{
    *full = QString(MAX_PATH, QChar());
    for (;;) {
        const DWORD length = GetFullPathNameW(wide(typed), DWORD(full->size()),
                                              reinterpret_cast<wchar_t *>(full->data()), nullptr);
        if (length == 0)
            return false;
        if (length < DWORD(full->size())) {
            full->truncate(length);
            return true;
        }
        full->resize(length); // too short: the length asked for counts the closing zero
    }
}

// The folder of a pattern, typed under Win32's rules, as a full name that the system takes as
// it is (\\?\): a name found in it then reaches its own file even where those rules would
// rewrite it (trailing dots and blanks dropped, nul.txt or aux.txt taken for a device, more
// than 260 characters). A folder typed in that form already stays as typed.
static bool exactFolder(const QString &typed, QString *folder)
{
    QString full = typed;
    if (!typed.startsWith(QLatin1String("\\\\?\\"))) {
        if (!fullPath(typed.isEmpty() ? QStringLiteral(".") : typed, &full))
            return false;
        if (full.startsWith(QLatin1String("\\\\.\\")))
            full[2] = u'?';
        else if (full.startsWith(QLatin1String("\\\\")))
            full.replace(0, 2, QLatin1String("\\\\?\\UNC\\"));
        else
            full.prepend(QLatin1String("\\\\?\\"));
    }
    if (!full.endsWith(u'\\'))
        full += u'\\';
    *folder = full;
    return true;
}

// The output as it is before the run, opened for its attributes alone, which no other
// program's share mode refuses: none where it does not exist yet (no pattern can match it
// then), or where it is a device or a pipe, which an open would reach before its time (a
// pipe's server would take it for its client).
static HANDLE openToCompare(const QString &output)
{
    QString full;
    if (!fullPath(output, &full))
        return INVALID_HANDLE_VALUE;
    if (full.startsWith(QLatin1String("\\\\.\\")) || full.startsWith(QLatin1String("\\\\?\\"))) {
        const QString rest = full.mid(4);
        if (!rest.startsWith(QLatin1String("UNC\\"), Qt::CaseInsensitive) &&
            (rest.size() < 2 || rest[1] != u':'))
            return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(wide(output), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// Whether a file found is certainly the output: it is left out. Where the system cannot tell,
// it stays, and its open refuses it as the output. Attributes alone are read, which no other
// program's share mode refuses.
static bool isOutput(const QString &path, HANDLE output)
{
    if (output == INVALID_HANDLE_VALUE)
        return false;
    const HANDLE file = CreateFileW(wide(path), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool same = identityOf(file, output) == Identity::Same;
    CloseHandle(file);
    return same;
}

// The shell leaves a wildcard to the program. The files a pattern in its last part matches,
// with the folder part as given, in name order whatever order the file system lists them in;
// nothing when it matches none, or when the listing fails part way. Folders, hidden and system
// files are left out, as dir leaves them out, and so is the output: "part.* part" means the
// other parts.
static QList<FileName> matchingFiles(const QString &pattern, HANDLE output)
{
    qsizetype folderEnd = qMax(pattern.lastIndexOf(u'\\'), pattern.lastIndexOf(u'/')) + 1;
    if (folderEnd == 0 && pattern.size() >= 2 && pattern[1] == u':')
        folderEnd = 2; // C:part* is in drive C's current folder
    const QString name = pattern.mid(folderEnd);
    if (!name.contains(u'*') && !name.contains(u'?'))
        return {};
    WIN32_FIND_DATAW found;
    const HANDLE search =
        FindFirstFileExW(wide(pattern), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return {};
    const DWORD leftOut = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    QStringList names;
    do {
        if ((found.dwFileAttributes & leftOut) == 0)
            names.append(QString::fromWCharArray(found.cFileName));
    } while (FindNextFileW(search, &found));
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    QString folder;
    if (!complete || !exactFolder(pattern.left(folderEnd), &folder))
        return {};
    std::sort(names.begin(), names.end(), comesBefore);
    QList<FileName> files;
    for (const QString &file : names) {
        const FileName matched = {pattern.left(folderEnd) + file, folder + file};
        if (!isOutput(matched.path, output))
            files.append(matched);
    }
    return files;
}

// The wide command line names every file exactly; the narrow one is in the ANSI code page and
// turns a name it cannot hold into question marks. An input with a wildcard stands for the
// files it matches unless it was quoted, which the split words no longer show: the line is
// split again here, and where that split differs from the system's no input is expanded. A
// typed name keeps Win32's rules: NUL is the null device.
QList<FileName> commandLine(int, char *[])
{
    QList<FileName> paths;
    int count = 0;
    const wchar_t *line = GetCommandLineW();
    LPWSTR *arguments = CommandLineToArgvW(line, &count);
    const std::vector<CommandWord> words = splitCommandLine(line);
    bool splitAlike = arguments && words.size() == size_t(count);
    for (int i = 1; splitAlike && i < count; ++i)
        splitAlike = words[size_t(i)].text == arguments[i];
    const HANDLE output = arguments && count > 2
                              ? openToCompare(QString::fromWCharArray(arguments[count - 1]))
                              : INVALID_HANDLE_VALUE;
    for (int i = 1; arguments && i < count; ++i) {
        const QString given = QString::fromWCharArray(arguments[i]);
        // The last name is the output: never a pattern.
        const QList<FileName> found = splitAlike && !words[size_t(i)].quoted && i < count - 1
                                          ? matchingFiles(given, output)
                                          : QList<FileName>();
        if (found.isEmpty())
            paths.append({given, given});
        paths.append(found);
    }
    if (output != INVALID_HANDLE_VALUE)
        CloseHandle(output);
    LocalFree(arguments);
    return paths;
}

// The platform's line end, whoever buffers the bytes.
template <class Text> static Text withLineEnds(Text text, const Text &lineEnd)
{
    return text.replace(Text(1, '\n'), lineEnd);
}

// Blanks the rest of the console's current line, leaving the cursor where it is.
static void eraseRestOfLine()
{
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!GetConsoleScreenBufferInfo(standardError(), &screen))
        return;
    DWORD written;
    FillConsoleOutputCharacterW(standardError(), L' ',
                                DWORD(screen.dwSize.X - screen.dwCursorPosition.X),
                                screen.dwCursorPosition, &written);
}

// A name in the console, with every control character shown as "?": a console that carries
// out terminal sequences must not be steered by a name from a download or an archive.
static QString shownName(QString name)
{
    for (QChar &c : name) {
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0))
            c = QLatin1Char('?');
    }
    return name;
}

void writeStandardError(const QByteArray &text, const QString &name, const QByteArray &after)
{
    DWORD written;
    if (onConsole()) {
        // Characters, so that every console shows the texts as written; the line eraser is
        // carried out here rather than left to the console's handling of terminal sequences.
        const QString shown =
            withLineEnds(QString::fromLatin1(text) + shownName(name) + QString::fromLatin1(after),
                         QStringLiteral("\r\n"));
        const QStringList pieces = shown.split(QStringLiteral("\033[K"));
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                eraseRestOfLine();
            WriteConsoleW(standardError(), pieces[i].utf16(), DWORD(pieces[i].size()), &written,
                          nullptr);
        }
        return;
    }
    // Redirected, the texts keep their Latin-1 bytes and a name is in the ANSI code page.
    QByteArray ansi;
    const int wide = int(name.size());
    const auto *chars = reinterpret_cast<const wchar_t *>(name.utf16());
    const int length =
        wide ? WideCharToMultiByte(CP_ACP, 0, chars, wide, nullptr, 0, nullptr, nullptr) : 0;
    ansi.resize(length);
    if (length > 0)
        WideCharToMultiByte(CP_ACP, 0, chars, wide, ansi.data(), length, nullptr, nullptr);
    const QByteArray bytes = withLineEnds(text + ansi + after, QByteArray("\r\n"));
    WriteFile(standardError(), bytes.constData(), DWORD(bytes.size()), &written, nullptr);
}

QByteArray lineEraser()
{
    return onConsole() ? QByteArray("\033[K") : QByteArray();
}

bool writeStandardOutput(const QByteArray &text)
{
    // ASCII reads the same in a console, whatever its code page, and in a file.
    const QByteArray bytes = withLineEnds(text, QByteArray("\r\n"));
    DWORD written = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.constData(), DWORD(bytes.size()),
                     &written, nullptr) &&
           written == DWORD(bytes.size());
}

bool asksForUsage(const QString &argument)
{
    return argument == QLatin1String("/?");
}
