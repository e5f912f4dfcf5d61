#pragma once

#include <QByteArray>
#include <QFile>
#include <sys/stat.h>

// Files are named by the bytes given on the command line, in any locale, and get descriptors
// above 2: with standard error closed and nothing to fill it, the data must not become the
// place where messages go.

// Opens an existing file for reading and tells what it is. False for a directory.
bool openForReading(const QByteArray &path, QFile &input, struct stat *st);

// Opens the output for appending, creating it if missing. The kernel keeps every write at the
// end, so the file layer needs no append mode of its own (which seeks, and warns on pipes and
// devices).
bool openForAppending(const QByteArray &path, QFile &output);
