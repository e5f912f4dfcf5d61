#pragma once

// Everything the tool asks of the operating system. Each build links the folders of its system,
// which together define every function here: Linux posix/, plain/ and linux/; macOS and the
// BSDs posix/ and plain/; Windows win/ and plain/. What a system cannot do (holes, shared
// blocks) it answers with "go on plainly", and the tool appends every byte plainly there.

#include <QByteArray>
#include <QList>
#include <QString>

// An open file: a descriptor, or a handle.
using FileHandle = qintptr;

// What the tool needs to know of an open file.
struct FileFacts {
    bool regular;      // a file with a size and a position, not a pipe, terminal or device
    bool mayHaveHoles; // a regular file that announces fewer blocks than its size; false where
                       // the system announces no blocks
    qint64 size;
    quint64 volume, index; // which file it is
    qint64 blockSize;      // the unit the system allocates in, where it tells; 0 where not
};

// Where the tool appends, as startAppending makes it. The core reads file only; the rest is
// the system's to keep between its calls (on a system that writes every byte as it comes,
// owedZeros stays 0).
struct OutputEnd {
    FileHandle file;
    qint64 at;        // the end as the tool last knew it, short of what is owed
    qint64 owedZeros; // zeros appended that the output does not hold yet
    qint64 blockSize; // zero blocks of this size at its multiples may be owed; 0: none
};

// What an optional fast path did: how many bytes it appended, and what the caller does next.
enum class Went {
    ToItsEnd, // it did all it sets out to do: the caller goes on as the call says
    Plainly,  // it did what appended says, or nothing: the caller goes on plainly from there
    Failed,   // the output refused, or changed in a way the tool cannot account for
};
struct FastPath {
    Went went;
    qint64 appended;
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
// The arguments after the program's name, each naming a file as given or, where the system
// leaves patterns to the program (Windows), the files a pattern matched.
QList<FileName> commandLine(int argc, char *argv[]);

// Standard error. The tool's own texts are Latin-1 (0xF6 is the o-umlaut); a name goes out as it
// was given. On a terminal both show in its encoding, the o-umlaut as "oe" where the encoding
// has none, and a name's control characters as "?", so that a name cannot steer the terminal.
// Write errors are not the run's business.
void writeStandardError(const QByteArray &text, const QString &name = QString(),
                        const QByteArray &after = QByteArray());
// What erases the rest of the line after a progress text: nothing where standard error is not
// a terminal, so that redirected texts keep their bytes, nor where the terminal says it cannot
// take it.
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

// Appending. Each answers 0, or -1 when the output refused.
// The end to append at for an output whose facts were just asked.
OutputEnd startAppending(FileHandle output, const FileFacts &facts);
// Appends data the tool read; zeros in it may be owed rather than written.
int appendData(OutputEnd &end, const char *data, qint64 size);
// Appends zeros that need not be read (an input's hole); they may be owed rather than written.
int appendZeros(OutputEnd &end, qint64 size);
// Writes whatever is owed, so that the output holds every byte appended; nothing, and no call
// to the system, where nothing is owed.
int placeOwed(OutputEnd &end);
// At a chunk's end: places what is owed as placeOwed does, and tells where the tool's bytes end
// and the output's size now, with what others added. Where the output refused, size is how far
// the tool's bytes got.
int settleOutput(OutputEnd &end, qint64 *ends, qint64 *size);

// Fast paths, each answering with a FastPath.
// For an input with holes, read up to position at of the size announced: appends the hole found
// there as zeros, but no more than most of it (appended is its length, possibly 0), leaves the
// input where reading goes on and tells in dataAfter how much to read before asking again: the
// data before the next hole, 0 where the hole goes on. A hole too short to be worth skipping is
// read with the data around it. ToItsEnd: the caller reads that data and asks again. Plainly
// where the output takes no holes or the system cannot tell: the input is read from where it
// was, zeros included.
FastPath skipHole(FileHandle input, OutputEnd &end, qint64 at, qint64 size, qint64 most,
                  qint64 *dataAfter);
// Appends the freshly opened input by sharing its blocks, moving the input and end.at past what
// that appended: all of it (ToItsEnd), a first part or nothing (Plainly). Either way the
// caller reads on from there, since the input may have grown.
FastPath shareInput(FileHandle input, const FileFacts &in, OutputEnd &end, const FileFacts &out);

// Durability. Hands the output's bytes [begin, end) to storage so that dirty data never piles
// up behind the copy; where the system does that as it goes, it also waits for what lies a
// window behind. -1 when the storage reported a failure.
int startWriteOut(FileHandle output, qint64 begin, qint64 end);
// Waits until everything appended is on stable storage (not merely out of a buffer); -1 when
// the storage refused it.
int waitUntilStored(FileHandle output);
