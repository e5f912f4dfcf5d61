#include "console_text.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstdio>
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

static void writeBytes(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

// The character set of the terminal on standard error, as the user's locale names it; empty
// when standard error is a file or a pipe, where scripts expect the texts' own bytes.
static QByteArray terminalCodeset()
{
    if (isatty(STDERR_FILENO) != 1)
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

void writeConsole(const QByteArray &text)
{
    writeBytes(forTerminal(text));
}

void writeFailure(const QByteArray &path, const char *reason)
{
    writeBytes(forTerminal("Konnte ") + path + forTerminal(QByteArray(reason) + '\n'));
}

QByteArray formatNumber(double value)
{
    // to_chars is printf's %g in the C locale, whatever locale the user has.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    return QByteArray(text, int(end.ptr - text));
}

// Percent truncated to tenths. The output's real size is the measure, so data that was there
// before counts and a lost write shows as lag.
double progressValue(qint64 outputBytes, double totalMiB)
{
    // Nothing measured (pipes, devices) but data arrived: all that was announced is done.
    if (totalMiB <= 0.0)
        return 100.0;
    const double tenths = double(outputBytes) * 0.0009765625 * 0.0009765625 / totalMiB * 1000.0;
    return int(std::clamp(tenths, double(INT_MIN), double(INT_MAX))) / 10.0;
}

QByteArray progressText(double value)
{
    // Without the erase a shorter text leaves the tail of the longer one on screen.
    static const bool onTerminal = isatty(STDERR_FILENO) == 1;
    return QByteArray(21, '\b') + "Forschritt(%): " + formatNumber(value) +
           (onTerminal ? "\033[K" : "");
}
