#pragma once

// Everything the tool asks of the operating system. Each system has its own folder with the same
// function names (linux/, posix/ for macOS and the BSDs, win/); the build picks one. What a
// system cannot do (holes, shared blocks) it answers with "nothing done", and the tool appends
// every byte plainly there.

#include <QByteArray>
#include <QList>
#include <QString>

// An open file: a descriptor, or a handle.
using FileHandle = qintptr;

// What the tool needs to know of an open file.
struct FileFacts {
    bool regular;      // a file with a size and a position, not a pipe, terminal or device
    bool mayHaveHoles; // a regular file that announces fewer blocks than its size
    qint64 size;
    quint64 volume, index; // which file it is
    qint64 blockSize;      // zero blocks lie at its multiples; 0 where it can have no holes
};

// Where the tool appends: the output, the end the tool knows, and zeros appended that the output
// does not hold yet (a hole, which the next data or settleOutput places).
struct OutputEnd {
    FileHandle file;
    qint64 at;        // where the next byte goes
    qint64 owedZeros; // zeros that belong in front of the next byte
    qint64 blockSize;
};

// A file the command line names: as the messages show it, typed or as a pattern gave it, and
// the name the tool reaches it by, which differs only where the system would rewrite the shown
// one into another file's.
struct FileName {
    QString shown;
    QString path;
};

// The process. Run before anything else: standard streams, signals, the console's mode.
void prepareProcess();
// The arguments after the program's name, each naming a file exactly as given, or where this
// system expands patterns itself, the files a pattern matched.
QList<FileName> commandLine(int argc, char *argv[]);

// Standard error. The tool's own texts are Latin-1 (0xF6 is the o-umlaut); a name goes out as it
// was given. On a terminal both show in its encoding, the o-umlaut as "oe" where the encoding
// has none, and a name's control characters as "?", so that a name cannot steer the terminal.
// Write errors are not the run's business.
void writeConsole(const QByteArray &text, const QString &name = QString(),
                  const QByteArray &after = QByteArray());
// What erases the rest of the line after a progress text: nothing where standard error is not
// a terminal, so that redirected texts keep their bytes.
QByteArray lineEraser();
// Standard output, for what a user asked to see (the usage, the version), in ASCII: false when
// it could not be written.
bool writeStandardOutput(const QByteArray &text);
// Whether a lone argument is this system's own way of asking a program how to call it (/? on
// Windows), beside the --help and -h of every system.
bool asksForUsage(const QString &argument);

// Opening and closing. Files get handles that cannot be mistaken for standard streams.
bool openOutput(const QString &path, FileHandle *output);
bool openInput(const QString &path, FileHandle *input, FileFacts *facts); // false for a folder
bool factsOf(FileHandle file, FileFacts *facts);
// Whether two open files are one, under whatever names they were opened.
bool sameFile(FileHandle a, const FileFacts &aFacts, FileHandle b, const FileFacts &bFacts);
void closeInput(FileHandle input);
bool closeOutput(FileHandle output); // false when the system refused the data at the close
// The length the file system reports without opening; 0 where it reports none.
qint64 sizeByName(const QString &path);

// Reads at most size bytes: how many came, 0 at the end, -1 on a failure.
qint64 readInput(FileHandle input, char *buffer, qint64 size);

// Appending. Each answers 0, or -1 when the output refused. Nobody else waits for the output
// longer than one of these calls.
// Appends data the tool read; whole zero blocks may be owed as a hole.
int appendData(OutputEnd &end, const char *data, qint64 size);
// Appends zeros that need not be read (an input's hole); owed as a hole where possible.
int appendZeros(OutputEnd &end, qint64 size);
// Places what is owed, so that the output holds every byte appended, and tells its size now,
// with what others added; where the output refused, how far the tool's bytes got.
int settleOutput(OutputEnd &end, qint64 *size);

// Fast paths. Each answers how far it got; the tool copies the rest.
// For an input with holes, read from position at, of which size bytes were announced: how many
// bytes from there are a hole, and how much data follows it; leaves the input at that data.
// False where the output cannot take holes or the system cannot tell: the input is read, zeros
// included.
bool findData(FileHandle input, const OutputEnd &end, qint64 at, qint64 size, qint64 *hole,
              qint64 *data);
// Appends the freshly opened input by sharing its blocks, moving the input and end.at past what
// that appended: all of it, a first part, or 0. -1 when the output changed in a way the tool
// cannot account for.
qint64 shareWholeInput(FileHandle input, const FileFacts &in, OutputEnd &end, const FileFacts &out);

// Durability. Starts writing the output's bytes [begin, end) to storage, so that dirty data
// never piles up behind the copy; -1 when the storage reported a failure.
int startWriteOut(FileHandle output, qint64 begin, qint64 end);
// Waits until everything appended is on stable storage; -1 when the storage refused it.
int flushOutput(FileHandle output);
