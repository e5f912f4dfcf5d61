// Files on Windows, named by the wide command line's characters.
#include "identity.h"
#include "plain/appends.h"
#include "system.h"
#include "wide.h"

#include <cstring>
#include <initializer_list>

#include <windows.h>

static HANDLE handleOf(FileHandle file)
{
    return reinterpret_cast<HANDLE>(file);
}

bool openOutput(const QString &path, FileHandle *output)
{
    // Appending without the right to write elsewhere: every write lands at the file's real end,
    // after whatever others appended meanwhile. Others may go on reading, writing and deleting.
    const HANDLE file =
        CreateFileW(wide(path), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    *output = reinterpret_cast<FileHandle>(file);
    return file != INVALID_HANDLE_VALUE;
}

bool openInput(const QString &path, FileHandle *input, FileFacts *facts)
{
    // A folder does not open without backup semantics: it is no input.
    const HANDLE file = CreateFileW(wide(path), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    *input = reinterpret_cast<FileHandle>(file);
    if (!factsOf(*input, facts)) {
        CloseHandle(file);
        return false;
    }
    return true;
}

bool factsOf(FileHandle file, FileFacts *facts)
{
    *facts = FileFacts{false, false, 0, 0, 0, 0};
    if (GetFileType(handleOf(file)) != FILE_TYPE_DISK)
        return true; // a pipe, a console, a device: read as it comes
    // The C runtime's identity is 0 for every file here; the volume and the file's index are not.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handleOf(file), &info))
        return false;
    facts->regular = true;
    facts->size = qint64(quint64(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    facts->volume = info.dwVolumeSerialNumber;
    facts->index = quint64(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return true;
}

// The path the system resolves a handle to, in the given form.
static bool finalPath(HANDLE file, DWORD form, QString *path)
{
    QString buffer(MAX_PATH, QChar());
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(file, reinterpret_cast<wchar_t *>(buffer.data()),
                                      DWORD(buffer.size()), FILE_NAME_NORMALIZED | form);
        if (length == 0)
            return false;
        if (length < DWORD(buffer.size())) {
            *path = buffer.left(length);
            return true;
        }
        buffer.resize(length); // too short: the length asked for counts the closing zero
    }
}

// What two handles of one file report alike, as long as nobody changes it. The last access is
// left out (reads move it), and so are the attributes: wine makes a name with a leading dot
// hidden, so that two names of one file can differ there.
struct Stamp {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
};

static bool stampOf(HANDLE file, Stamp *stamp)
{
    return GetFileInformationByHandleEx(file, FileBasicInfo, &stamp->basic, sizeof stamp->basic) &&
           GetFileInformationByHandleEx(file, FileStandardInfo, &stamp->standard,
                                        sizeof stamp->standard);
}

static bool alike(const Stamp &a, const Stamp &b)
{
    return a.basic.CreationTime.QuadPart == b.basic.CreationTime.QuadPart &&
           a.basic.LastWriteTime.QuadPart == b.basic.LastWriteTime.QuadPart &&
           a.basic.ChangeTime.QuadPart == b.basic.ChangeTime.QuadPart &&
           a.standard.EndOfFile.QuadPart == b.standard.EndOfFile.QuadPart &&
           a.standard.NumberOfLinks == b.standard.NumberOfLinks;
}

// Where the volume has a serial number, it and the file's index name the file. A volume
// without one (0; under wine every mount without a drive letter) hands out indexes that files
// on another such volume have too, and can itself be reached through a second mount, under
// final paths of its own. There one index is one file unless the two disagree on their size,
// times or links; one final path is one file for certain.
Identity identityOf(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION infoA, infoB;
    if (!GetFileInformationByHandle(a, &infoA) || !GetFileInformationByHandle(b, &infoB))
        return Identity::Unsure;
    quint64 serial = infoA.dwVolumeSerialNumber;
    bool sameIndex = infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
                     infoA.nFileIndexHigh == infoB.nFileIndexHigh &&
                     infoA.nFileIndexLow == infoB.nFileIndexLow;
    // The 128-bit id where the file system has one: ReFS does not promise the 64-bit index to
    // be unique.
    FILE_ID_INFO idA, idB;
    if (GetFileInformationByHandleEx(a, FileIdInfo, &idA, sizeof idA) &&
        GetFileInformationByHandleEx(b, FileIdInfo, &idB, sizeof idB)) {
        serial = idA.VolumeSerialNumber;
        sameIndex = idA.VolumeSerialNumber == idB.VolumeSerialNumber &&
                    std::memcmp(&idA.FileId, &idB.FileId, sizeof idA.FileId) == 0;
    }
    if (!sameIndex)
        return Identity::Different;
    if (serial != 0)
        return Identity::Same;
    // A volume without a drive letter or folder has no DOS path, but an NT one.
    for (const DWORD form : {DWORD(VOLUME_NAME_DOS), DWORD(VOLUME_NAME_NT)}) {
        QString pathA, pathB;
        if (finalPath(a, form, &pathA) && finalPath(b, form, &pathB)) {
            if (pathA == pathB)
                return Identity::Same;
            break;
        }
    }
    // Another program writing meanwhile would make one file disagree with itself: a's facts
    // count only if they held while b's were taken.
    Stamp stampA, stampB, againA;
    if (!stampOf(a, &stampA) || !stampOf(b, &stampB) || !stampOf(a, &againA) ||
        !alike(stampA, againA))
        return Identity::Unsure;
    return alike(stampA, stampB) ? Identity::Unsure : Identity::Different;
}

// Two handles that may be one file are taken for one: a refused join rather than an output
// that chases its own end.
bool sameFile(FileHandle a, const FileFacts &aFacts, FileHandle b, const FileFacts &bFacts)
{
    if (!aFacts.regular || !bFacts.regular)
        return false;
    return identityOf(handleOf(a), handleOf(b)) != Identity::Different;
}

void closeInput(FileHandle input)
{
    CloseHandle(handleOf(input));
}

bool closeOutput(FileHandle output)
{
    return CloseHandle(handleOf(output)) != 0;
}

qint64 sizeByName(const QString &path)
{
    // Without opening: a file that another program holds without sharing still has a size.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide(path), GetFileExInfoStandard, &data))
        return 0;
    return qint64(quint64(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
}

qint64 readInput(FileHandle input, char *buffer, qint64 size)
{
    DWORD got = 0;
    if (ReadFile(handleOf(input), buffer, DWORD(size), &got, nullptr))
        return got;
    // The writer of a pipe closed it: its end.
    return GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

qint64 outputSize(FileHandle output)
{
    LARGE_INTEGER size;
    return GetFileSizeEx(handleOf(output), &size) ? qint64(size.QuadPart) : 0;
}

// Holes are never owed here: no block size.
OutputEnd startAppending(FileHandle output, const FileFacts &facts)
{
    return {output, facts.size, 0, 0};
}

int writeAtEnd(OutputEnd &end, const char *data, qint64 size)
{
    for (qint64 done = 0; done < size;) {
        const DWORD want = DWORD(qMin<qint64>(size - done, qint64(1) << 30));
        DWORD put = 0;
        if (!WriteFile(handleOf(end.file), data + done, want, &put, nullptr) || put == 0)
            return -1;
        done += put;
        end.at += put;
    }
    return 0;
}

int waitUntilStored(FileHandle output)
{
    // Only files keep data that storage has not taken yet.
    if (GetFileType(handleOf(output)) != FILE_TYPE_DISK)
        return 0;
    return FlushFileBuffers(handleOf(output)) ? 0 : -1;
}
