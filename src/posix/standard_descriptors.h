#pragma once

// Standard descriptors that were closed when the tool started. Each gets a stand-in, so that no
// file of the tool's lands on it and collects the messages; the stand-in is no stream of the
// user's, and the tool never reads or writes it as one.

#include <sys/stat.h>

// Run first, before anything opens a file.
void standInForClosedDescriptors();
// Whether the standard descriptor fd (0 to 2) was closed when the tool started.
bool closedAtStart(int fd);
// Whether a file opened by name is one of the stand-ins (/dev/stdin, /dev/fd/1 name them).
bool isStandIn(const struct stat &st);
