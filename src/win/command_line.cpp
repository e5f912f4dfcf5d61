// The splitter's rules: words end at blanks and tabs outside quotes; 2n backslashes before a
// quote are n and the quote quotes, 2n+1 are n and a quote of the text; other backslashes are
// text. Inside quotes a run of quotes counts with the one that opened them: every third is a
// quote of the text, and a run that does not end on such a third closes the quotes. The
// program's name follows none of this: it ends at the next quote if it starts with one,
// else at the first blank or tab.
#include "command_line.h"

static bool isBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

std::vector<CommandWord> splitCommandLine(const wchar_t *line)
{
    std::vector<CommandWord> words;
    const wchar_t *s = line;
    if (*s == 0)
        return words;
    CommandWord program = {std::wstring(), *s == L'"'};
    if (program.quoted) {
        for (++s; *s != 0 && *s != L'"';)
            program.text += *s++;
        if (*s != 0)
            ++s;
    } else {
        while (*s != 0 && !isBlank(*s))
            program.text += *s++;
    }
    words.push_back(program);
    while (isBlank(*s))
        ++s;

    CommandWord word = {std::wstring(), false};
    bool inWord = *s != 0;
    int quotes = 0; // 1 inside quotes; a run of quotes counts on from there
    size_t backslashes = 0;
    while (*s != 0) {
        if (isBlank(*s) && quotes == 0) {
            words.push_back(word);
            word = {std::wstring(), false};
            while (isBlank(*s))
                ++s;
            inWord = *s != 0;
            backslashes = 0;
        } else if (*s == L'\\') {
            word.text += *s++;
            ++backslashes;
        } else if (*s == L'"') {
            word.text.resize(word.text.size() - backslashes / 2);
            if (backslashes % 2 == 0) {
                ++quotes;
                word.quoted = true;
            } else {
                word.text.back() = L'"';
            }
            backslashes = 0;
            for (++s; *s == L'"'; ++s) {
                word.quoted = true;
                if (++quotes == 3) {
                    word.text += L'"';
                    quotes = 0;
                }
            }
            if (quotes == 2)
                quotes = 0;
        } else {
            word.text += *s++;
            backslashes = 0;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}
