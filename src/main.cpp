#include "append_copy.h"
#include "console_text.h"
#include "open_by_name.h"
#include "write_out.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

static void discardQtMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

// Started with standard error closed, the tool would get descriptor 2 for its output and write
// every message into the data. Each missing standard descriptor is taken by /dev/null first
// (open returns the lowest free one); where even that fails, files get descriptors above 2.
static void occupyStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", O_RDWR);
    }
}

// What the file system reports, without opening; 0 where it reports nothing.
static qint64 sizeByName(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? qint64(st.st_size) : 0;
}

int main(int argc, char *argv[])
{
    occupyStandardDescriptors();
    // Standard error carries the tool's own texts only, not Qt's diagnostics.
    qInstallMessageHandler(discardQtMessage);
    // A reader of standard error that leaves must not stop the copy; an output pipe whose
    // reader leaves, or a file that reaches the size limit, is reported as a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    if (argc < 2) {
        writeConsole("Aufruf: fuegeWerk \"Pfad zu input1\" \"Pfad zu input2\" ... \"Pfad zu "
                     "inputN\" \"Pfad zu output\"\n");
        return 0;
    }

    const QByteArray outputPath(argv[argc - 1]);
    QFile output;
    if (!openForAppending(outputPath, output)) {
        writeFailure(outputPath, cannotOpenForAppend);
        return -1;
    }

    // Sparse files can announce up to 8 EiB each: the total stops at the largest it can hold.
    qint64 totalBytes = 0;
    for (int i = 1; i < argc - 1; ++i) {
        if (__builtin_add_overflow(totalBytes, sizeByName(argv[i]), &totalBytes))
            totalBytes = std::numeric_limits<qint64>::max();
    }
    const double totalMiB = double(totalBytes) * 0.0009765625 * 0.0009765625;
    const int chunkSize = totalMiB >= 10000.0 ? 52428800 : 1048576;
    writeConsole("Komplett zu kompierende Groesse: " + formatNumber(totalMiB) + " MB\n");

    int status = 0;
    for (int i = 1; i < argc - 1 && status == 0; ++i)
        status = appendInputFile(QByteArray(argv[i]), output, outputPath, totalMiB, chunkSize);

    // Success is only claimed once the data is on stable storage.
    if (status == 0 && flushOutput(output) != 0) {
        writeFailure(outputPath, cannotWrite);
        status = -1;
    }
    writeConsole("\n");
    output.close();
    // The file system may refuse data for good only when the file is closed.
    if (status == 0 && output.error() != QFileDevice::NoError) {
        writeFailure(outputPath, cannotWrite);
        status = -1;
    }
    return status;
}
