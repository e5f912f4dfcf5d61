#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// What follows "Konnte <path>" in each failure message; 0xF6 is the Latin-1 o-umlaut.
inline constexpr char cannotOpenForAppend[] = " nicht im append Mode \xF6"
                                              "ffnen.";
inline constexpr char cannotOpenForReading[] = " nicht lesend \xF6"
                                               "ffnen.";
inline constexpr char cannotRead[] = " nicht lesen.";
inline constexpr char cannotWrite[] = " nicht schreiben.";
inline constexpr char cannotAppendToItself[] = " nicht an sich selbst anhaengen.";

// Appends the whole input named by path to the end of the open output, one chunk per read,
// and rewrites the progress text on standard error after every chunk. Returns 0 when the
// input was copied to its end, -1 once a failure message has been written.
int appendInputFile(QString path, QFile &output, double totalMiB, int chunkSize);

// Standard error is unbuffered and its write errors are not the run's business.
void writeConsole(const QByteArray &text);
void writeFailure(const QString &path, const char *reason);

// printf's %g with precision 6, always with a full stop.
QByteArray formatNumber(double value);
