#ifndef PLATFORM_USERENV_H
#define PLATFORM_USERENV_H

#include <windows.h>

// A UTF-16 environment block of the token's user (USERNAME, USERPROFILE, TEMP); with inherit
// TRUE the calling process's own variables follow. Blocks are counted per process until
// destroyed. Delay-loaded by the program.
BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(LPVOID environment);

#endif
