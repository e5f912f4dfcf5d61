#include "append_copy.h"
#include "console_text.h"
#include "system.h"

#include <limits>

static void discardQtMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

int main(int argc, char *argv[])
{
    prepareProcess();
    // Standard error carries the tool's own texts only, not Qt's diagnostics.
    qInstallMessageHandler(discardQtMessage);

    const QList<FileName> paths = commandLine(argc, argv);
    const QByteArray usage = "Aufruf: fuegeWerk \"Pfad zu input1\" \"Pfad zu input2\" ... \"Pfad "
                             "zu inputN\" \"Pfad zu output\"\n";
    if (paths.isEmpty()) {
        writeStandardError(usage);
        return 0;
    }
    // Asked for, the usage and the version go to standard output, where a user pipes or keeps
    // them. Only a lone argument asks: with more, every argument is a file, whatever its name.
    if (paths.size() == 1) {
        const QString &argument = paths.first().shown;
        QByteArray answer;
        if (argument == "--help" || argument == "-h" || asksForUsage(argument))
            answer = usage;
        else if (argument == "--version")
            answer = "fuegeWerk " FUEGEWERK_VERSION "\n";
        if (!answer.isEmpty()) {
            if (writeStandardOutput(answer))
                return 0;
            writeFailure("die Standardausgabe", cannotWrite);
            return -1;
        }
        // A mistyped option (--verison) would otherwise become an empty output of that name;
        // a file so named is reached as ./--verison.
        if (argument.startsWith(u'-')) {
            writeStandardError(usage);
            return -1;
        }
    }

    const QString outputPath = paths.last().shown;
    FileHandle output;
    if (!openOutput(paths.last().path, &output)) {
        writeFailure(outputPath, cannotOpenForAppend);
        return -1;
    }

    // Sparse files can announce up to 8 EiB each: the total stops at the largest it can hold.
    qint64 totalBytes = 0;
    for (qsizetype i = 0; i < paths.size() - 1; ++i) {
        const qint64 size = sizeByName(paths[i].path);
        totalBytes = size > std::numeric_limits<qint64>::max() - totalBytes
                         ? std::numeric_limits<qint64>::max()
                         : totalBytes + size;
    }
    const double totalMiB = double(totalBytes) * 0.0009765625 * 0.0009765625;
    const int chunkSize = totalMiB >= 10000.0 ? 52428800 : 1048576;
    writeStandardError("Komplett zu kompierende Groesse: " + formatNumber(totalMiB) + " MB\n");

    int status = 0;
    for (qsizetype i = 0; i < paths.size() - 1 && status == 0; ++i)
        status = appendInputFile(paths[i], output, outputPath, totalMiB, chunkSize);

    // Success is only claimed once the data is on stable storage.
    if (status == 0 && waitUntilStored(output) != 0) {
        writeFailure(outputPath, cannotWrite);
        status = -1;
    }
    writeStandardError("\n");
    // The file system may refuse data for good only when the file is closed.
    if (!closeOutput(output) && status == 0) {
        writeFailure(outputPath, cannotWrite);
        status = -1;
    }
    return status;
}
