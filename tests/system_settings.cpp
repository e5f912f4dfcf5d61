#include "system_settings.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{

// What a process that holds the lock changed: each setting with the value it found first.
using Found = std::vector<std::pair<std::string, int>>;

std::string lockPath()
{
    return systemSettingsFolder() + "/fuegeWerk-settings.lock";
}

std::string foundPath()
{
    return systemSettingsFolder() + "/fuegeWerk-settings.found";
}

// Opened without O_CREAT where it exists: in a sticky folder the kernel may refuse an open with
// O_CREAT of a file another user made (protected_regular), and a lock needs no write access.
int openLock()
{
    const std::string path = lockPath();
    for (int tries = 0; tries < 3; ++tries) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

Found readFound()
{
    Found found;
    std::ifstream in(foundPath());
    std::string setting;
    for (int value; in >> setting >> value;)
        found.emplace_back(setting, value);
    return found;
}

// Whole or not at all: a process killed while writing leaves the last whole list in place.
bool writeFound(const Found &found)
{
    const std::string path = foundPath(), fresh = path + ".new";
    std::ofstream out(fresh, std::ios::trunc);
    for (const auto &[setting, value] : found)
        out << setting << ' ' << value << '\n';
    out.close();
    return !out.fail() && rename(fresh.c_str(), path.c_str()) == 0;
}

bool writeSetting(const std::string &path, int value)
{
    std::ofstream out(path);
    out << value << '\n';
    out.close();
    return readSetting(path) == value;
}

// Puts every value found back; crosses the list out once all are back, else keeps it for a
// process that may write them (root's, where this one is another user's).
std::vector<std::string> putBack(const Found &found)
{
    std::vector<std::string> done;
    bool all = true;
    for (const auto &[setting, value] : found) {
        if (readSetting(setting) == value)
            continue;
        if (writeSetting(setting, value))
            done.push_back(setting + " put back to " + std::to_string(value));
        else
            all = false;
    }
    if (all)
        unlink(foundPath().c_str());
    return done;
}

// This process's hold: changes may nest, on several threads.
std::mutex holding;
int depth = 0;
int lockFd = -1;
Found changed;

bool acquire()
{
    std::lock_guard<std::mutex> hold(holding);
    if (depth++ > 0)
        return lockFd >= 0;
    lockFd = openLock();
    if (lockFd < 0)
        return false;
    while (flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A list is only left while nobody holds the lock when its process was killed.
    putBack(readFound());
    changed.clear();
    return true;
}

void release()
{
    std::lock_guard<std::mutex> hold(holding);
    if (--depth > 0 || lockFd < 0)
        return;
    if (!changed.empty())
        putBack(changed);
    changed.clear();
    close(lockFd);
    lockFd = -1;
}

// Writes the value found down before the first change of a setting in this hold.
bool noteFound(const std::string &path, int value)
{
    std::lock_guard<std::mutex> hold(holding);
    for (const auto &entry : changed) {
        if (entry.first == path)
            return true;
    }
    changed.emplace_back(path, value);
    if (writeFound(changed))
        return true;
    changed.pop_back();
    return false;
}

} // namespace

std::string systemSettingsFolder()
{
    // Only where every user may make files (sticky, as /tmp), so root's suite and another user's
    // choose the same folder.
    struct stat folder;
    if (stat("/run/lock", &folder) == 0 && S_ISDIR(folder.st_mode) &&
        (folder.st_mode & 01777) == 01777)
        return "/run/lock";
    return "/tmp";
}

int readSetting(const std::string &path)
{
    int value = -1;
    std::ifstream(path) >> value;
    return value;
}

SystemSetting::SystemSetting(const std::string &path, int value) : path(path)
{
    if (!acquire())
        return;
    // Nothing is written down for a setting this process may not change.
    if (access(path.c_str(), W_OK) != 0)
        return;
    const int found = readSetting(path);
    if (found < 0 || !noteFound(path, found))
        return;
    old = found;
    set = writeSetting(path, value);
}

SystemSetting::~SystemSetting()
{
    if (old >= 0)
        writeSetting(path, old);
    release();
}

LeaseBreakTime::LeaseBreakTime(int seconds)
    : SystemSetting("/proc/sys/fs/lease-break-time", seconds)
{
}

std::vector<std::string> sweepSystemSettings()
{
    std::lock_guard<std::mutex> hold(holding);
    if (depth > 0)
        return {};
    const int fd = openLock();
    if (fd < 0)
        return {};
    std::vector<std::string> done;
    // A running holder keeps its change.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        done = putBack(readFound());
    close(fd);
    return done;
}

int settledSetting(const std::string &path)
{
    const bool held = acquire();
    const int value = held ? readSetting(path) : -1;
    release();
    return value;
}
