#pragma once

#include <QFile>

// Starts writing the output's bytes [begin, end), with any small range before it that was not
// started yet, to storage and waits for what lies further
// back than a fixed window, so that dirty data never piles up behind the copy. Returns -1
// when the storage reported a failure.
int startWriteOut(const QFile &output, qint64 begin, qint64 end);

// Waits until everything appended is on stable storage, for outputs that have any (regular
// files and block devices). Returns -1 when the storage refused the data.
int flushOutput(const QFile &output);
