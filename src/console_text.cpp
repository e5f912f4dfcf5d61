#include "console_text.h"

#include <algorithm>
#include <charconv>
#include <climits>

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

QByteArray progressText(double value, const QByteArray &eraser)
{
    // Without the erase a shorter text leaves the tail of the longer one on screen.
    return QByteArray(21, '\b') + "Forschritt(%): " + formatNumber(value) + eraser;
}
