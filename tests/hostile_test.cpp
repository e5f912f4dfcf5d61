// Arguments a careless script or a hostile directory can hand over. Each must end in a clear
// message or a correct copy, never a crash, a hang or another file touched.
#include "support.h"

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace
{

// Longer than Linux's limits for one name (255 bytes) and for a whole path (4096), so opening it
// fails in whichever folder the tool runs. It must stay above the table, whose rows copy it during
// static initialization.
const std::string tooLong(5000, 'x');

struct HostileCase : NamedCase<HostileCase> {
    // The last argument is the output, the ones before it are inputs.
    std::vector<std::string> args;
    std::string err;
    // Files to read back after the run, by name; a row may leave it empty, since the test checks
    // "a" and "-n" for every row.
    std::map<std::string, std::string> after;
    int status;
};

// The size line counts MiB of the inputs that can be measured: "nl\n!" has 4 bytes, and 4 /
// 1048576 = 3.8147e-06. An unusable input adds nothing and fails only at its turn, after the
// output was created and earlier inputs were copied. An unusable output fails before any size
// line.
const HostileCase hostileCases[] = {
    {"EmptyInputName",
     {"", "out"},
     sizeLine("0") + failure("", cannotOpenForReading) + "\n",
     {{"out", ""}},
     255},
    {"EmptyOutputName", {"a", ""}, failure("", cannotOpenForAppend), {{"a", "abc"}}, 255},
    {"InputNameTooLong",
     {tooLong, "out"},
     sizeLine("0") + failure(tooLong, cannotOpenForReading) + "\n",
     {{"out", ""}},
     255},
    {"OutputNameTooLong", {"a", tooLong}, failure(tooLong, cannotOpenForAppend), {}, 255},
    {"NewlineInAName",
     {"new\nline", "out"},
     sizeLine("3.8147e-06") + progress("100") + "\n",
     {{"out", "nl\n!"}},
     0},
    {"LeadingDashIsAName",
     {"-n", "--help", "out"},
     sizeLine("1.90735e-06") + progress("100") + failure("--help", cannotOpenForReading) + "\n",
     {{"out", "-n"}},
     255},
    {"SymbolicLinkLoopAsInput",
     {"a", "loop", "out"},
     sizeLine("2.86102e-06") + progress("100") + failure("loop", cannotOpenForReading) + "\n",
     {{"out", "abc"}},
     255},
    {"SymbolicLinkLoopAsOutput", {"a", "loop"}, failure("loop", cannotOpenForAppend), {}, 255},
    {"OutputIsALinkToAnInput",
     {"a", "toA"},
     sizeLine("2.86102e-06") + failure("a", cannotAppendToItself) + "\n",
     {{"a", "abc"}},
     255},
};

class HostileArguments : public Scratch, public ::testing::WithParamInterface<HostileCase>
{
};

TEST_P(HostileArguments, EndCleanly)
{
    // Looks at the first argument only, so a row with a newline in a later one would not be
    // skipped.
    if (GetParam().args[0].find('\n') != std::string::npos)
        SKIP_UNLESS_BYTE_NAMES();
    put("a", "abc");
    put("new\nline", "nl\n!");
    put("-n", "-n");
    // The link names itself, so resolving it fails with ELOOP.
    fs::create_symlink("loop", path("loop"));
    fs::create_symlink("a", path("toA"));

    const ToolRun result = run(GetParam().args);

    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.status, GetParam().status);
    for (const auto &[name, content] : GetParam().after)
        EXPECT_EQ(get(name), content) << name;
    EXPECT_EQ(get("a"), "abc");
    EXPECT_EQ(get("-n"), "-n");
}

INSTANTIATE_TEST_SUITE_P(Table, HostileArguments, ::testing::ValuesIn(hostileCases), CaseName());

class EndlessInput : public Scratch
{
};

// Endless zeros would only make a hole grow; endless data fills the disk.
TEST_F(EndlessInput, EndsWithTheWriteFailureWhenTheDiskIsFull)
{
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("small", "3m"));
    const ToolRun result = run({"/dev/urandom", "small/out"});
    // The device has no size to announce, hence "0" despite the data that follows.
    EXPECT_EQ(withoutProgress(result.err),
              sizeLine("0") + failure("small/out", cannotWrite) + "\n");
    EXPECT_EQ(result.status, 255);
    // What was written before the failure stays: the output fills the file system to its last
    // byte.
    EXPECT_EQ(get("small/out").size(), 3 * MiB);
}

} // namespace
