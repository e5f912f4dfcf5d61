// Standard error, the command line and the process, on systems with POSIX calls.
#include "system.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

void prepareProcess()
{
    // Started with standard error closed, the tool would get descriptor 2 for its output and
    // write every message into the data. Each missing standard descriptor is taken by /dev/null
    // first (open returns the lowest free one); where even that fails, files get descriptors
    // above 2.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", O_RDWR);
    }
    // A reader of standard error that leaves must not stop the copy; an output pipe whose
    // reader leaves, or a file that reaches the size limit, is reported as a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

// Names are bytes here: each byte becomes the character of the same code, and back.
QStringList commandLine(int argc, char *argv[])
{
    QStringList paths;
    for (int i = 1; i < argc; ++i)
        paths.append(QString::fromLatin1(argv[i]));
    return paths;
}

static bool onTerminal()
{
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    return terminal;
}

// The character set of the terminal on standard error, as the user's locale names it; empty
// when standard error is a file or a pipe, where scripts expect the texts' own bytes.
static QByteArray terminalCodeset()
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

// The tool's own texts are Latin-1. On a terminal each character goes out as its locale encodes
// it, so that a UTF-8 terminal shows the "ö"; one the locale cannot encode keeps its byte.
static QByteArray forTerminal(const QByteArray &text)
{
    static const QByteArray codeset = terminalCodeset();
    static const iconv_t converter =
        codeset.isEmpty() ? iconv_t(-1) : iconv_open(codeset.constData(), "ISO-8859-1");
    const auto isAscii = [](char c) { return uchar(c) < 0x80; };
    if (converter == iconv_t(-1) || std::all_of(text.begin(), text.end(), isAscii))
        return text;
    QByteArray converted;
    for (const char c : text) {
        char in = c, out[8];
        char *from = &in, *to = out;
        size_t inLeft = 1, outLeft = sizeof out;
        if (isAscii(c) || iconv(converter, &from, &inLeft, &to, &outLeft) == size_t(-1))
            converted += c;
        else
            converted.append(out, int(to - out));
    }
    return converted;
}

void writeConsole(const QByteArray &text, const QString &name, const QByteArray &after)
{
    // A name is the bytes that were typed, already in the terminal's encoding.
    const QByteArray bytes = forTerminal(text) + name.toLatin1() + forTerminal(after);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

QByteArray lineEraser()
{
    return onTerminal() ? QByteArray("\033[K") : QByteArray();
}
