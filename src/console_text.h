#pragma once

#include "system.h"

#include <QByteArray>
#include <QString>

// What follows "Konnte <path>" in each failure message; 0xF6 is the Latin-1 o-umlaut.
inline constexpr char cannotOpenForAppend[] = " nicht im append Mode \xF6"
                                              "ffnen.";
inline constexpr char cannotOpenForReading[] = " nicht lesend \xF6"
                                               "ffnen.";
inline constexpr char cannotRead[] = " nicht lesen.";
inline constexpr char cannotWrite[] = " nicht schreiben.";
inline constexpr char cannotAppendToItself[] = " nicht an sich selbst anhaengen.";

// "Konnte <path><reason>" and a newline; the path shows as it was given.
inline void writeFailure(const QString &path, const char *reason)
{
    writeStandardError("Konnte ", path, QByteArray(reason) + '\n');
}

// printf's %g with precision 6, always with a full stop.
QByteArray formatNumber(double value);

// The share of the job done once the output holds outputBytes, in percent truncated to tenths.
double progressValue(qint64 outputBytes, double totalMiB);

// The backspaces and the text that shows a progress value, then eraser.
QByteArray progressText(double value, const QByteArray &eraser);
