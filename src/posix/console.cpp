// Standard error, the command line and the process, on systems with POSIX calls.
#include "posix/standard_descriptors.h"
#include "system.h"

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

void prepareProcess()
{
    standInForClosedDescriptors();
    // A reader of standard error that leaves must not stop the copy; an output pipe whose
    // reader leaves, or a file that reaches the size limit, is reported as a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

// Names are bytes here: each byte becomes the character of the same code, and back.
QList<FileName> commandLine(int argc, char *argv[])
{
    QList<FileName> paths;
    for (int i = 1; i < argc; ++i) {
        const QString name = QString::fromLatin1(argv[i]);
        paths.append({name, name});
    }
    return paths;
}

static bool onTerminal()
{
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    return terminal;
}

// The character set of the terminal on standard error, as the user's locale names it; empty
// when standard error is a file or a pipe, where scripts expect the texts' own bytes.
static QByteArray askTerminalCodeset()
{
    if (!onTerminal())
        return QByteArray();
    // Only asked, then put back: nothing else in the tool may depend on the locale.
    const QByteArray previous(std::setlocale(LC_CTYPE, nullptr));
    std::setlocale(LC_CTYPE, "");
    const QByteArray codeset(nl_langinfo(CODESET));
    std::setlocale(LC_CTYPE, previous.isEmpty() ? "C" : previous.constData());
    return codeset;
}

static const QByteArray &terminalCodeset()
{
    static const QByteArray codeset = askTerminalCodeset();
    return codeset;
}

// The tool's own texts are Latin-1. On a terminal each character goes out as its locale encodes
// it, so that a UTF-8 terminal shows the "ö"; where the locale has no "ö" (KOI8-R, GBK, the C
// locale's ASCII), the byte would show as another letter or swallow the next one, so the word
// is spelt as German spells it without the letter.
static QByteArray forTerminal(const QByteArray &text)
{
    const QByteArray &codeset = terminalCodeset();
    const auto isAscii = [](char c) { return uchar(c) < 0x80; };
    if (codeset.isEmpty() || std::all_of(text.begin(), text.end(), isAscii))
        return text;
    static const iconv_t converter = iconv_open(codeset.constData(), "ISO-8859-1");
    QByteArray converted;
    for (const char c : text) {
        char in = c, out[8];
        char *from = &in, *to = out;
        size_t inLeft = 1, outLeft = sizeof out;
        if (isAscii(c))
            converted += c;
        else if (converter != iconv_t(-1) &&
                 iconv(converter, &from, &inLeft, &to, &outLeft) != size_t(-1))
            converted.append(out, int(to - out));
        else if (c == '\xF6')
            converted += "oe";
        else
            converted += c;
    }
    return converted;
}

// A name on a terminal, with every control character shown as "?": a name from a download or
// an archive must not move the cursor, retitle the window or clear the screen. The C1 controls
// are single bytes in the ISO 8859 sets and two in UTF-8; elsewhere (KOI8-R, GBK, ...) those
// bytes are letters or parts of one.
static QByteArray forTerminalName(const QByteArray &name)
{
    if (terminalCodeset().isEmpty())
        return name;
    static const QByteArray codeset = terminalCodeset().toUpper();
    static const bool utf8 = codeset == "UTF-8" || codeset == "UTF8";
    static const bool iso8859 = codeset.startsWith("ISO-8859-") || codeset.startsWith("ISO8859-");
    const auto isC1 = [](char c) { return uchar(c) >= 0x80 && uchar(c) < 0xA0; };
    QByteArray shown;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (uchar(c) < 0x20 || c == '\x7F' || (iso8859 && isC1(c))) {
            shown += '?';
        } else if (utf8 && c == '\xC2' && i + 1 < name.size() && isC1(name[i + 1])) {
            shown += '?';
            ++i;
        } else {
            shown += c;
        }
    }
    return shown;
}

void writeStandardError(const QByteArray &text, const QString &name, const QByteArray &after)
{
    // A name is the bytes that were typed, already in the terminal's encoding.
    const QByteArray bytes =
        forTerminal(text) + forTerminalName(name.toLatin1()) + forTerminal(after);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

QByteArray lineEraser()
{
    // A terminal that names no type, or calls itself dumb (an editor's shell buffer), would show
    // the sequence as characters.
    const char *type = std::getenv("TERM");
    const bool erases = type != nullptr && *type != '\0' && std::strcmp(type, "dumb") != 0;
    return onTerminal() && erases ? QByteArray("\033[K") : QByteArray();
}

bool writeStandardOutput(const QByteArray &text)
{
    // Closed, there is nobody to answer: what stands in for it takes nothing.
    if (closedAtStart(STDOUT_FILENO))
        return false;
    const bool written =
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout) == size_t(text.size());
    return std::fflush(stdout) == 0 && written;
}

bool asksForUsage(const QString &)
{
    return false;
}
