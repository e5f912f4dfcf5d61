#pragma once

// What Windows' own calls take for a name: Qt keeps its characters as UTF-16, as they do.

#include <QString>

inline const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}
