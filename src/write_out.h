#pragma once

#include <QFile>

// Where the tool appends: the output, the end the tool knows, and zeros it owes there (a hole
// that the next data, or settleOwedZeros, places).
struct OutputEnd {
    int fd;
    qint64 at;        // where the next byte goes
    qint64 owedZeros; // zeros that belong in front of the next byte
    qint64 blockSize; // zero blocks lie at its multiples; 0 where the output has no holes
};

// Takes the output for the tool alone (see exclusive_output.h). Others may have appended while
// the tool did not hold it, so a freshly taken output's end is asked anew. False where the
// output stays append-only.
bool holdOutputEnd(OutputEnd &end);

// Appends size bytes (with no zeros owed) where O_APPEND puts them: at the real end, whoever
// else appends. -1 when the output refused them.
int writeAtEnd(OutputEnd &end, const char *data, qint64 size);

// Starts writing the output's bytes [begin, end), with any small range before it that was not
// started yet, to storage and waits for what lies further back than a fixed window, so that
// dirty data never piles up behind the copy. Returns -1 when the storage reported a failure.
int startWriteOut(int output, qint64 begin, qint64 end);

// Waits until everything appended is on stable storage, for outputs that have any (regular
// files and block devices). Returns -1 when the storage refused the data.
int flushOutput(const QFile &output);
