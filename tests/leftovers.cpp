// Scratch folders outlive a test that ctest kills at its timeout: its TearDown never runs, and its
// tmpfs, images and loop devices stay. The folder's name carries the test process's id, so a later
// test process, or test.sh, can tell a leftover from a folder in use.
#include "support.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

static const std::string scratchRoot = "/tmp/";
static const std::string scratchHead = "fuegeWerk-test-";

std::string scratchTemplate()
{
    return scratchRoot + scratchHead + std::to_string(getpid()) + "-XXXXXX";
}

// The process that made the scratch folder of this name; 0 for a name of another form, which
// this sweep leaves alone (an older run's, another program's).
static pid_t ownerOf(const std::string &name)
{
    if (name.compare(0, scratchHead.size(), scratchHead) != 0)
        return 0;
    const char *digits = name.c_str() + scratchHead.size();
    char *end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || std::strlen(end + 1) != 6 || pid <= 0)
        return 0;
    return pid_t(pid);
}

// A path as /proc/self/mountinfo and the loop devices write it: \040 for a space, and so on.
static std::string unescaped(const std::string &field)
{
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            field.find_first_not_of("01234567", i + 1) >= i + 4) {
            path += char(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

static bool inside(const std::string &path, const std::string &folder)
{
    return path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// The mount points inside folder, in the order they were mounted.
static std::vector<std::string> mountsInside(const std::string &folder)
{
    std::vector<std::string> found;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string id, parent, device, root, point, rest;
         table >> id >> parent >> device >> root >> point;) {
        std::getline(table, rest);
        if (inside(unescaped(point), folder))
            found.push_back(unescaped(point));
    }
    return found;
}

// A loop device still in use (a file system mounted on it) lets go of its file once that use
// ends.
static void detachLoopsInside(const std::string &folder)
{
    DIR *devices = opendir("/sys/block");
    if (devices == nullptr)
        return;
    while (const dirent *entry = readdir(devices)) {
        const std::string name = entry->d_name;
        if (name.compare(0, 4, "loop") != 0)
            continue;
        std::ifstream backing("/sys/block/" + name + "/loop/backing_file");
        std::string file;
        if (!std::getline(backing, file) || !inside(file, folder))
            continue;
        const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
    }
    closedir(devices);
}

static int removeEntry(const char *path, const struct stat *, int, FTW *)
{
    remove(path);
    return 0;
}

void removeScratch(const std::string &folder)
{
    detachLoopsInside(folder);
    const std::vector<std::string> mounts = mountsInside(folder);
    for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount)
        umount2(mount->c_str(), MNT_DETACH);
    // Never into a file system that is still mounted inside.
    nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::vector<std::string> sweepScratchLeftovers()
{
    std::vector<std::string> swept;
    DIR *root = opendir(scratchRoot.c_str());
    if (root == nullptr)
        return swept;
    while (const dirent *entry = readdir(root)) {
        const pid_t owner = ownerOf(entry->d_name);
        if (owner == 0 || !hasEnded(owner))
            continue;
        const std::string folder = scratchRoot + entry->d_name;
        removeScratch(folder);
        if (access(folder.c_str(), F_OK) != 0)
            swept.push_back(folder);
    }
    closedir(root);
    return swept;
}

std::vector<pid_t> processesIn(const std::string &nsFile)
{
    std::vector<pid_t> pids;
    struct stat ns;
    if (stat(nsFile.c_str(), &ns) != 0)
        return pids;
    DIR *proc = opendir("/proc");
    for (dirent *entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
        const pid_t pid = pid_t(std::atoi(entry->d_name));
        struct stat own;
        if (pid > 0 && stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &own) == 0 &&
            own.st_dev == ns.st_dev && own.st_ino == ns.st_ino)
            pids.push_back(pid);
    }
    if (proc != nullptr)
        closedir(proc);
    return pids;
}

// A namespace is named after the test process that added it, as its scratch folders are.
std::vector<std::string> sweepNetworkNamespaces()
{
    static const std::string folder = "/run/netns/", head = "fuegeWerk-";
    std::vector<std::string> swept;
    DIR *namespaces = opendir(folder.c_str());
    if (namespaces == nullptr)
        return swept;
    while (const dirent *entry = readdir(namespaces)) {
        const std::string name = entry->d_name;
        if (name.compare(0, head.size(), head) != 0)
            continue;
        const char *digits = name.c_str() + head.size();
        char *end = nullptr;
        const long owner = std::strtol(digits, &end, 10);
        if (end == digits || *end != '-' || owner <= 0 || !hasEnded(pid_t(owner)))
            continue;
        const std::string nsFile = folder + name;
        for (int round = 0; round < 50; ++round) {
            const std::vector<pid_t> left = processesIn(nsFile);
            if (left.empty())
                break;
            for (pid_t pid : left)
                kill(pid, SIGKILL);
            sleepMs(20);
        }
        umount2(nsFile.c_str(), MNT_DETACH);
        if (unlink(nsFile.c_str()) == 0)
            swept.push_back(name);
    }
    closedir(namespaces);
    return swept;
}
