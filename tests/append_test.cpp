// The tool's ordinary behaviour: usage, the size line, appending in order, the progress texts
// per chunk, and the failures the run stops at.
#include "support.h"

#include <filesystem>
#include <map>
#include <utility>

namespace
{

const std::string usageLine = "Aufruf: fuegeWerk \"Pfad zu input1\" \"Pfad zu input2\" ... \"Pfad "
                              "zu inputN\" \"Pfad zu output\"\n";

class Usage : public Scratch
{
};

TEST_F(Usage, NoArgumentsPrintsTheUsageLineAndTouchesNothing)
{
    std::string out;
    RunOptions options;
    options.output = &out;
    const ToolRun result = run({}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, usageLine);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A lone argument that asks, for help or the version, is answered on standard output, to pipe
// or keep; one that looks like an option and is none is a slip of the keyboard: the usage, on
// standard error as without arguments, and a failure. Either way nothing is made; beside others
// the same name is a file again, and alone it is reached through a path.
struct LoneCase : NamedCase<LoneCase> {
    const char *argument;
    std::string out, err;
    int status;
};

const LoneCase loneCases[] = {
    {"Help", "--help", usageLine, "", 0},
    {"ShortHelp", "-h", usageLine, "", 0},
    {"Version", "--version", std::string("fuegeWerk ") + FUEGEWERK_VERSION + "\n", "", 0},
    {"MisspeltVersion", "--verison", "", usageLine, 255},
    {"UnknownShortOption", "-x", "", usageLine, 255},
    {"HelpWithAnEmptyValue", "--help=", "", usageLine, 255},
    {"LoneDash", "-", "", usageLine, 255},
};

class LoneArgument : public Scratch, public ::testing::WithParamInterface<LoneCase>
{
};

TEST_P(LoneArgument, IsAnsweredOrRefusedCreatingNothing)
{
    const LoneCase &c = GetParam();
    const std::string argument = c.argument;
    std::string out;
    RunOptions options;
    options.output = &out;
    const ToolRun alone = run({argument}, options);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(alone.err, c.err);
    EXPECT_EQ(alone.status, c.status);
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    put(argument, "abc");
    const ToolRun joined = run({argument, "out"}, options);
    EXPECT_EQ(joined.err, sizeLine("2.86102e-06") + progress("100") + "\n");
    EXPECT_EQ(joined.status, 0);
    EXPECT_EQ(get("out"), "abc");
    EXPECT_EQ(out, "");
    const ToolRun onlyOutput = run({"./" + argument}, options);
    EXPECT_EQ(onlyOutput.err, sizeLine("0") + "\n");
    EXPECT_EQ(onlyOutput.status, 0);
    EXPECT_EQ(get(argument), "abc");
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, LoneArgument, ::testing::ValuesIn(loneCases), CaseName());

// An answer that standard output refuses is a failure, as a refused write of the output is.
TEST_F(Usage, AnAnswerStandardOutputRefusesFails)
{
    RunOptions options;
    options.prefix = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
    const ToolRun result = run({"--version"}, options);
    EXPECT_EQ(result.err, failure("die Standardausgabe", cannotWrite));
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A row names what it needs and what it expects; what it leaves out is empty, and the status 0.
struct RunCase : NamedCase<RunCase> {
    std::map<std::string, std::string> files; // made before the run
    std::vector<std::string> dirs;            // made before the run
    std::vector<std::string> args;
    std::string err;
    std::map<std::string, std::string> after; // contents expected after the run
    std::vector<std::string> absent;          // names the run must not create
    int status = 0;

    RunCase &given(std::map<std::string, std::string> made)
    {
        files = std::move(made);
        return *this;
    }
    RunCase &givenFolders(std::vector<std::string> made)
    {
        dirs = std::move(made);
        return *this;
    }
    RunCase &gives(std::string text, int exitStatus)
    {
        err = std::move(text);
        status = exitStatus;
        return *this;
    }
    RunCase &leaves(std::map<std::string, std::string> contents)
    {
        after = std::move(contents);
        return *this;
    }
    RunCase &creatingNot(std::vector<std::string> names)
    {
        absent = std::move(names);
        return *this;
    }
};

RunCase job(std::string name, std::vector<std::string> args)
{
    RunCase row;
    row.name = std::move(name);
    row.args = std::move(args);
    return row;
}

const RunCase runCases[] = {
    job("OnlyOutputIsCreatedEmpty", {"out"}).gives(sizeLine("0") + "\n", 0).leaves({{"out", ""}}),
    job("OnlyOutputKeepsItsContents", {"out"})
        .given({{"out", "old"}})
        .gives(sizeLine("0") + "\n", 0)
        .leaves({{"out", "old"}}),
    job("InputsAreAppendedInOrder", {"a", "b", "out"})
        .given({{"a", "abc"}, {"b", "defg"}})
        .gives(sizeLine("6.67572e-06") + progress("42.8") + progress("100") + "\n", 0)
        .leaves({{"out", "abcdefg"}, {"a", "abc"}, {"b", "defg"}}),
    job("ExistingOutputIsKeptInFrontAndCounted", {"a", "b", "out"})
        .given({{"out", "0123456789"}, {"a", "abc"}, {"b", "defg"}})
        .gives(sizeLine("6.67572e-06") + progress("185.7") + progress("242.8") + "\n", 0)
        .leaves({{"out", "0123456789abcdefg"}}),
    job("SameInputTwiceIsCountedAndCopiedTwice", {"a", "a", "out"})
        .given({{"a", "abc"}})
        .gives(sizeLine("5.72205e-06") + progress("50") + progress("100") + "\n", 0)
        .leaves({{"out", "abcabc"}}),
    job("EmptyInputWritesNoProgress", {"e", "a", "out"})
        .given({{"e", ""}, {"a", "abc"}})
        .gives(sizeLine("2.86102e-06") + progress("100") + "\n", 0)
        .leaves({{"out", "abc"}}),
    job("MissingInputStopsTheRun", {"a", "missing", "c", "out"})
        .given({{"a", "abc"}, {"c", "xyz"}})
        .gives(sizeLine("5.72205e-06") + progress("50") + failure("missing", cannotOpenForReading) +
                   "\n",
               255)
        .leaves({{"out", "abc"}}),
    job("OutputThatIsADirectory", {"a", "d"})
        .given({{"a", "abc"}})
        .givenFolders({"d"})
        .gives(failure("d", cannotOpenForAppend), 255),
    job("OutputInAMissingFolder", {"a", "nowhere/out"})
        .given({{"a", "abc"}})
        .gives(failure("nowhere/out", cannotOpenForAppend), 255)
        .creatingNot({"nowhere"}),
    job("DeviceOutputHasNoSizeSoProgressStaysAtZero", {"a", "/dev/null"})
        .given({{"a", "abc"}})
        .gives(sizeLine("2.86102e-06") + progress("0") + "\n", 0),
};

class Runs : public Scratch, public ::testing::WithParamInterface<RunCase>
{
};

TEST_P(Runs, StandardErrorOutputAndStatusAreExact)
{
    const RunCase &c = GetParam();
    for (const auto &[name, content] : c.files)
        put(name, content);
    for (const auto &name : c.dirs)
        std::filesystem::create_directory(path(name));

    const ToolRun result = run(c.args);

    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    for (const auto &[name, content] : c.after) {
        EXPECT_TRUE(exists(name)) << name;
        EXPECT_EQ(get(name), content) << name;
    }
    for (const auto &name : c.absent)
        EXPECT_FALSE(exists(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Table, Runs, ::testing::ValuesIn(runCases), CaseName());

// A directory opens for reading at the system level, yet it is no input. Its size in the size
// line is whatever the file system reports for it, so only the rest is compared.
class Inputs : public Scratch
{
};

TEST_F(Inputs, DirectoryStopsTheRun)
{
    put("a", "abc");
    std::filesystem::create_directory(path("d"));
    const ToolRun result = run({"a", "d", "a", "out"});
    const std::string tail = failure("d", cannotOpenForReading) + "\n";
    ASSERT_GE(result.err.size(), tail.size());
    EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(get("out"), "abc");
}

// Progress is truncated to tenths per chunk, never rounded.
struct ChunkCase : NamedCase<ChunkCase> {
    size_t inputSize;
    std::string err;
};

const ChunkCase chunkCases[] = {
    {"ExactlyOneChunk", MiB, sizeLine("1") + progress("100") + "\n"},
    {"OneByteMoreThanAChunk", MiB + 1, sizeLine("1") + progress("99.9") + progress("100") + "\n"},
    {"ThreeChunks", 3 * MiB,
     sizeLine("3") + progress("33.3") + progress("66.6") + progress("100") + "\n"},
};

class Chunks : public Scratch, public ::testing::WithParamInterface<ChunkCase>
{
};

TEST_P(Chunks, OneProgressTextPerChunk)
{
    const std::string data = pattern(GetParam().inputSize);
    put("in", data);
    const ToolRun result = run({"in", "out"});
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("out") == data);
}

INSTANTIATE_TEST_SUITE_P(Table, Chunks, ::testing::ValuesIn(chunkCases), CaseName());

} // namespace
