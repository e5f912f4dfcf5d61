/*
 * Appends zeros piecewise from one constant buffer, stopping at the first failure.
 */
#include "plain/appends.h"
#include "system.h"

#include <algorithm>

int writeZeros(OutputEnd &end, qint64 size)
{
    static const char zeros[65536] = {};
    for (qint64 left = size; left > 0;) {
        // 100000 zeros go out as 65536, then 34464.
        const qint64 piece = std::min<qint64>(left, sizeof zeros);
        if (writeAtEnd(end, zeros, piece) != 0)
            return -1;
        left -= piece;
    }
    return 0;
}
