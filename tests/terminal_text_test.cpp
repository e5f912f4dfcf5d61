// The texts on a terminal read in its locale's encoding, while a redirected standard error keeps
// the texts' own bytes (Latin-1: "ö" is 0xF6), which scripts compare. Names show as typed, but
// on a terminal none of their control characters reaches it.
#include "support.h"

#include <cstdlib>
#include <sys/stat.h>

namespace
{

struct LocaleCase : NamedCase<LocaleCase> {
    const char *locale;
    const char *source;    // the locale definition localedef makes it from
    const char *charmap;   // ... and the character set; none for the built-in C locale
    const char *oUmlaut;   // the "ö" of the messages on a terminal in this locale
    const char *typedName; // a name as this locale's keyboard types it
    // A name that would retitle the window, clear the screen and move the cursor home, with the
    // C1 control CSI as this locale writes it, and what a terminal in this locale shows of it.
    const char *controlName;
    const char *shownControlName;
};

const LocaleCase localeCases[] = {
    {"Utf8", "de_DE.UTF-8", "de_DE", "UTF-8", "\xC3\xB6", "gr\xC3\xBCn",
     "\x1B]0;pwned\x07\x1B[2J\x7F\xC2\x9BH\xE2\x82\xAC", "?]0;pwned??[2J??H\xE2\x82\xAC"},
    {"Latin1", "de_DE.ISO-8859-1", "de_DE", "ISO-8859-1", "\xF6", "gr\xFCn",
     "\x1B]0;pwned\x07\x1B[2J\x7F\x9BH\xA4", "?]0;pwned??[2J??H\xA4"},
    // No "ö" in these: the word is spelt without it. In KOI8-R 0x9B is a letter, not CSI.
    {"Koi8r", "ru_RU.KOI8-R", "ru_RU", "KOI8-R", "oe", "\xC6\xC1\xCA\xCC",
     "\x1B]0;pwned\x07\x1B[2J\x7F\x9BH", "?]0;pwned??[2J?\x9BH"},
    {"Ascii", "C", nullptr, nullptr, "oe", "gr\xFCn", "\x1B]0;pwned\x07\x1B[2J\x7F",
     "?]0;pwned??[2J?"},
};

class InLocale : public Scratch, public ::testing::WithParamInterface<LocaleCase>
{
  protected:
    // The locale is made in the scratch folder, so that the test changes nothing on the
    // machine; false when this system cannot make it.
    bool useLocale(RunOptions &options)
    {
        const LocaleCase &c = GetParam();
        const std::string folder = path("locales");
        if (c.charmap != nullptr) {
            mkdir(folder.c_str(), 0755);
            const std::string make = std::string("localedef -i ") + c.source + " -f " + c.charmap +
                                     " '" + folder + "/" + c.locale + "' >/dev/null 2>&1";
            if (std::system(make.c_str()) != 0)
                return false;
        }
        options.prefix = {"env",
                          "-u",
                          "LANGUAGE",
                          "-u",
                          "LANG",
                          "LOCPATH=" + folder,
                          std::string("LC_ALL=") + c.locale,
                          "TERM=xterm"}; // a terminal that erases, whatever this one is
        return true;
    }

    // A missing input after one that is copied, then an output that is a directory: both
    // messages with an "ö", each naming the typed name; then a missing input whose name holds
    // control characters, shown as shownControlName.
    void expectMessages(RunOptions options, const std::string &oUmlaut, const std::string &erase,
                        const std::string &shownControlName)
    {
        const std::string typed = GetParam().typedName;
        put("a", "abc");
        const ToolRun reading = run({"a", typed, "out"}, options);
        EXPECT_EQ(reading.err, sizeLine("2.86102e-06") + progress("100") + erase + "Konnte " +
                                   typed + " nicht lesend " + oUmlaut + "ffnen.\n\n");
        EXPECT_EQ(reading.status, 255);
        EXPECT_EQ(get("out"), "abc");

        ASSERT_EQ(mkdir(path(typed).c_str(), 0755), 0);
        const ToolRun appending = run({"a", typed}, options);
        EXPECT_EQ(appending.err,
                  "Konnte " + typed + " nicht im append Mode " + oUmlaut + "ffnen.\n");
        EXPECT_EQ(appending.status, 255);

        const ToolRun control = run({GetParam().controlName, "out"}, options);
        EXPECT_EQ(control.err, sizeLine("0") + "Konnte " + shownControlName + " nicht lesend " +
                                   oUmlaut + "ffnen.\n\n");
        EXPECT_EQ(control.status, 255);
    }
};

TEST_P(InLocale, TerminalShowsTheTextsInItsEncodingAndNamesWithoutControls)
{
    SKIP_UNLESS_UNIX_PROCESS();
    RunOptions options;
    if (!useLocale(options))
        GTEST_SKIP() << "localedef cannot make the locale " << GetParam().locale
                     << " (Debian: the locales package)";
    options.errorStream = ErrorStream::Terminal;
    expectMessages(options, GetParam().oUmlaut, "\033[K", GetParam().shownControlName);
}

TEST_P(InLocale, RedirectedStandardErrorKeepsTheTextsAndNamesBytes)
{
    SKIP_UNLESS_UNIX_PROCESS();
    RunOptions options;
    if (!useLocale(options))
        GTEST_SKIP() << "localedef cannot make the locale " << GetParam().locale
                     << " (Debian: the locales package)";
    expectMessages(options, "\xF6", "", GetParam().controlName);
}

INSTANTIATE_TEST_SUITE_P(Table, InLocale, ::testing::ValuesIn(localeCases), CaseName());

} // namespace
