// The texts on a terminal read in its locale's encoding, while a redirected standard error keeps
// the texts' own bytes (Latin-1: "ö" is 0xF6), which scripts compare. Names show as typed.
#include "support.h"

#include <cstdlib>
#include <sys/stat.h>

namespace
{

struct LocaleCase {
    const char *name;
    const char *locale;
    const char *charmap;   // what localedef makes it from; none for the built-in C locale
    const char *oUmlaut;   // the "ö" of the messages on a terminal in this locale
    const char *typedName; // "grün" as this locale's keyboard types it
};

const LocaleCase localeCases[] = {
    {"Utf8", "de_DE.UTF-8", "UTF-8", "\xC3\xB6", "gr\xC3\xBCn"},
    {"Latin1", "de_DE.ISO-8859-1", "ISO-8859-1", "\xF6", "gr\xFCn"},
    // ASCII has no "ö": the byte stays as it always was.
    {"Ascii", "C", nullptr, "\xF6", "gr\xFCn"},
};

void PrintTo(const LocaleCase &c, std::ostream *os)
{
    *os << c.name;
}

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
            const std::string make = std::string("localedef -i de_DE -f ") + c.charmap + " '" +
                                     folder + "/" + c.locale + "' >/dev/null 2>&1";
            if (std::system(make.c_str()) != 0)
                return false;
        }
        options.prefix = {"env",
                          "-u",
                          "LANGUAGE",
                          "-u",
                          "LANG",
                          "LOCPATH=" + folder,
                          std::string("LC_ALL=") + c.locale};
        return true;
    }

    // A missing input after one that is copied, then an output that is a directory: both
    // messages with an "ö", each naming the typed name.
    void expectMessages(RunOptions options, const std::string &oUmlaut, const std::string &erase)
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
    }
};

TEST_P(InLocale, TerminalShowsTheTextsInItsEncodingAndNamesAsTyped)
{
    RunOptions options;
    if (!useLocale(options))
        GTEST_SKIP() << "localedef cannot make the locale " << GetParam().locale
                     << " (Debian: the locales package)";
    options.errorStream = ErrorStream::Terminal;
    expectMessages(options, GetParam().oUmlaut, "\033[K");
}

TEST_P(InLocale, RedirectedStandardErrorKeepsTheTextsBytes)
{
    RunOptions options;
    if (!useLocale(options))
        GTEST_SKIP() << "localedef cannot make the locale " << GetParam().locale
                     << " (Debian: the locales package)";
    expectMessages(options, "\xF6", "");
}

INSTANTIATE_TEST_SUITE_P(Table, InLocale, ::testing::ValuesIn(localeCases), CaseName());

} // namespace
