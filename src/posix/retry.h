#pragma once

// What the POSIX and Linux folders share: a call that a signal interrupted before it did anything
// (EINTR) is made again. Any other answer, a failure too, is the caller's.

#include <cerrno>

template <class Call> auto retried(Call call)
{
    auto result = call();
    while (result < 0 && errno == EINTR)
        result = call();
    return result;
}
