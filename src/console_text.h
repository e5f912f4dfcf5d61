#pragma once

#include <QByteArray>
#include <QtGlobal>

// What follows "Konnte <path>" in each failure message; 0xF6 is the Latin-1 o-umlaut.
inline constexpr char cannotOpenForAppend[] = " nicht im append Mode \xF6"
                                              "ffnen.";
inline constexpr char cannotOpenForReading[] = " nicht lesend \xF6"
                                               "ffnen.";
inline constexpr char cannotRead[] = " nicht lesen.";
inline constexpr char cannotWrite[] = " nicht schreiben.";
inline constexpr char cannotAppendToItself[] = " nicht an sich selbst anhaengen.";

// One of the tool's own texts (Latin-1), in the terminal's encoding when standard error is one.
// Standard error is unbuffered and its write errors are not the run's business.
void writeConsole(const QByteArray &text);
// The path shows as the bytes that were typed, whatever the terminal.
void writeFailure(const QByteArray &path, const char *reason);

// printf's %g with precision 6, always with a full stop.
QByteArray formatNumber(double value);

// The share of the job done once the output holds outputBytes, in percent truncated to tenths.
double progressValue(qint64 outputBytes, double totalMiB);

// The backspaces and the text that shows a progress value.
QByteArray progressText(double value);
