// The tool's ordinary behaviour: usage, the size line, appending in order, the progress texts
// per chunk, and the failures the run stops at.
#include "support.h"

#include <filesystem>
#include <map>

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

// A user asks for help or the version on standard output, to pipe or keep it; nothing is made.
struct AskCase : NamedCase<AskCase> {
    const char *argument;
    std::string answer;
};

const AskCase askCases[] = {
    {"Help", "--help", usageLine},
    {"ShortHelp", "-h", usageLine},
    {"Version", "--version", std::string("fuegeWerk ") + FUEGEWERK_VERSION + "\n"},
};

class Asking : public Scratch, public ::testing::WithParamInterface<AskCase>
{
};

TEST_P(Asking, OnlyALoneArgumentAsksAndItCreatesNothing)
{
    const std::string argument = GetParam().argument;
    std::string out;
    RunOptions options;
    options.output = &out;
    const ToolRun asked = run({argument}, options);
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(out, GetParam().answer);
    EXPECT_EQ(asked.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    // Beside another argument, or as a path, the same name is a file again.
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

INSTANTIATE_TEST_SUITE_P(Table, Asking, ::testing::ValuesIn(askCases), CaseName());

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

struct RunCase : NamedCase<RunCase> {
    std::map<std::string, std::string> files; // made before the run
    std::vector<std::string> dirs;            // made before the run
    std::vector<std::string> args;
    std::string err;
    std::map<std::string, std::string> after; // contents expected after the run
    std::vector<std::string> absent;          // names the run must not create
    int status;
};

const RunCase runCases[] = {
    {"OnlyOutputIsCreatedEmpty", {}, {}, {"out"}, sizeLine("0") + "\n", {{"out", ""}}, {}, 0},
    {"OnlyOutputKeepsItsContents",
     {{"out", "old"}},
     {},
     {"out"},
     sizeLine("0") + "\n",
     {{"out", "old"}},
     {},
     0},
    {"InputsAreAppendedInOrder",
     {{"a", "abc"}, {"b", "defg"}},
     {},
     {"a", "b", "out"},
     sizeLine("6.67572e-06") + progress("42.8") + progress("100") + "\n",
     {{"out", "abcdefg"}, {"a", "abc"}, {"b", "defg"}},
     {},
     0},
    {"ExistingOutputIsKeptInFrontAndCounted",
     {{"out", "0123456789"}, {"a", "abc"}, {"b", "defg"}},
     {},
     {"a", "b", "out"},
     sizeLine("6.67572e-06") + progress("185.7") + progress("242.8") + "\n",
     {{"out", "0123456789abcdefg"}},
     {},
     0},
    {"SameInputTwiceIsCountedAndCopiedTwice",
     {{"a", "abc"}},
     {},
     {"a", "a", "out"},
     sizeLine("5.72205e-06") + progress("50") + progress("100") + "\n",
     {{"out", "abcabc"}},
     {},
     0},
    {"EmptyInputWritesNoProgress",
     {{"e", ""}, {"a", "abc"}},
     {},
     {"e", "a", "out"},
     sizeLine("2.86102e-06") + progress("100") + "\n",
     {{"out", "abc"}},
     {},
     0},
    {"MissingInputStopsTheRun",
     {{"a", "abc"}, {"c", "xyz"}},
     {},
     {"a", "missing", "c", "out"},
     sizeLine("5.72205e-06") + progress("50") + failure("missing", cannotOpenForReading) + "\n",
     {{"out", "abc"}},
     {},
     255},
    {"OutputThatIsADirectory",
     {{"a", "abc"}},
     {"d"},
     {"a", "d"},
     failure("d", cannotOpenForAppend),
     {},
     {},
     255},
    {"OutputInAMissingFolder",
     {{"a", "abc"}},
     {},
     {"a", "nowhere/out"},
     failure("nowhere/out", cannotOpenForAppend),
     {},
     {"nowhere"},
     255},
    {"DeviceOutputHasNoSizeSoProgressStaysAtZero",
     {{"a", "abc"}},
     {},
     {"a", "/dev/null"},
     sizeLine("2.86102e-06") + progress("0") + "\n",
     {},
     {},
     0},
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
