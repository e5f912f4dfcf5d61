#pragma once

// What the POSIX files share with the systems that build on them (Linux).

// True where the file lies on a file system whose files only this kernel writes and serves:
// reading it waits on nothing outside (a FUSE server or a network may never answer).
bool onLocalFileSystem(int fd);
