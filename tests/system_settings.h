#pragma once

#include <string>
#include <vector>

// A setting of the whole machine (a file under /proc/sys) that a test changes and puts back.
// Every test process on the machine, of any user and any checkout, takes one lock while it holds
// such a change, so two never save each other's temporary value as the one to put back. The
// value found is written down before the change and crossed out after it is put back: a process
// killed in between leaves it for the next one that takes the lock, or for the sweep, to restore.
// Changes of one process may nest (a setting changed again inside a change); the lock is held
// until the outermost ends.
class SystemSetting
{
  public:
    SystemSetting(const std::string &path, int value);
    ~SystemSetting();
    SystemSetting(const SystemSetting &) = delete;
    SystemSetting &operator=(const SystemSetting &) = delete;
    bool set = false;

  private:
    std::string path;
    int old = -1;
};

// The lease-break time set for a test, and put back afterwards, also when the test fails.
class LeaseBreakTime : public SystemSetting
{
  public:
    explicit LeaseBreakTime(int seconds);
};

// The value of a setting as a number; -1 where it cannot be read.
int readSetting(const std::string &path);

// Puts back what test processes that were killed while they held a change left changed, unless a
// running one holds the lock now. Gives a line for each value put back.
std::vector<std::string> sweepSystemSettings();

// Where the lock and the values found are kept: a folder every user can write and that a
// restart empties, as it resets the settings.
std::string systemSettingsFolder();

// The value of a setting once no test process holds a change of it: read under the lock.
int settledSetting(const std::string &path);
