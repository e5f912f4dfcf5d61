#include "append_copy.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>

static void discardQtMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

// Names reach the file system byte for byte. A name the file layer cannot carry unchanged
// (bytes that are not valid in the system's encoding) must not open some other file.
static QString pathText(const char *argument, bool *reachesFile)
{
    const QString path = QFile::decodeName(argument);
    *reachesFile = QFile::encodeName(path) == argument;
    return path;
}

// Started with standard error closed, the tool would get descriptor 2 for its output and write
// every message into the data. Each missing standard descriptor is taken by /dev/null first
// (open returns the lowest free one); if even that fails there is nothing better to do.
static void occupyStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", O_RDWR);
    }
}

int main(int argc, char *argv[])
{
    occupyStandardDescriptors();
    // Standard error carries the tool's own texts only, not Qt's diagnostics.
    qInstallMessageHandler(discardQtMessage);
    // A reader of standard error that leaves must not stop the copy; an output pipe whose
    // reader leaves is reported as a failed write.
    std::signal(SIGPIPE, SIG_IGN);

    if (argc < 2) {
        writeConsole("Aufruf: fuegeWerk \"Pfad zu input1\" \"Pfad zu input2\" ... \"Pfad zu "
                     "inputN\" \"Pfad zu output\"\n");
        return 0;
    }

    bool reachesFile = false;
    const QString outputPath = pathText(argv[argc - 1], &reachesFile);
    QFile output(outputPath);
    if (!reachesFile || !output.open(QIODevice::Append | QIODevice::Unbuffered)) {
        writeFailure(outputPath, cannotOpenForAppend);
        return -1;
    }

    qint64 totalBytes = 0;
    QFile measuring;
    for (int i = 1; i < argc - 1; ++i) {
        const QString path = pathText(argv[i], &reachesFile);
        if (!reachesFile)
            continue;
        measuring.setFileName(path);
        totalBytes += measuring.size();
    }
    const double totalMiB = double(totalBytes) * 0.0009765625 * 0.0009765625;
    const int chunkSize = totalMiB >= 10000.0 ? 52428800 : 1048576;
    writeConsole("Komplett zu kompierende Groesse: " + formatNumber(totalMiB) + " MB\n");

    int status = 0;
    for (int i = 1; i < argc - 1 && status == 0; ++i) {
        const QString path = pathText(argv[i], &reachesFile);
        if (reachesFile) {
            status = appendInputFile(path, output, totalMiB, chunkSize);
        } else {
            writeFailure(path, cannotOpenForReading);
            status = -1;
        }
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
