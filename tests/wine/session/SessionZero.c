/* Starts a program as if Windows had put it in session 0, where the task scheduler and services
 * run it; Wine puts every process in session 1.
 *
 *   SessionZero.exe [/nobody] PROGRAM [ARGUMENTS]   (the rest of the line is the program's own)
 *
 * It runs the program under the debugger only until the loader has bound its imports, then
 * points the program's own import of ProcessIdToSessionId at a function that answers 0, and
 * lets the program go. Nothing else changes: Wine's WTSGetActiveConsoleSessionId still names
 * session 1, and WTSQueryUserToken, CreateEnvironmentBlock and CreateProcessAsUserW are Wine's.
 * What the program starts is not touched, so a run it starts reports session 1.
 *
 * /nobody also moves the whole process to session 0 (its PEB). Wine's console session is the
 * asking process's own, so the program then finds session 0 at the console, where nobody sits.
 *
 * Exits with the program's exit code; with 250 when the program could not be started or
 * changed, which the program never returns. Built at test time: i686-w64-mingw32-gcc.
 */
#include <windows.h>
#include <winternl.h>

#define FAILED_TO_HOOK 250

static const BYTE kAnswerZero[] = {
    0x8B, 0x44, 0x24, 0x08,             /* mov eax, [esp+8]     the session output */
    0xC7, 0x00, 0x00, 0x00, 0x00, 0x00, /* mov dword [eax], 0                      */
    0xB8, 0x01, 0x00, 0x00, 0x00,       /* mov eax, 1           TRUE               */
    0xC2, 0x08, 0x00,                   /* ret 8                stdcall, two args  */
};

static BOOL Read(HANDLE process, DWORD_PTR at, void* buffer, SIZE_T size)
{
    SIZE_T done = 0;
    return ReadProcessMemory(process, (LPCVOID)at, buffer, size, &done) && done == size;
}

static BOOL Write(HANDLE process, DWORD_PTR at, const void* data, SIZE_T size)
{
    DWORD old;
    SIZE_T done = 0;
    BOOL ok;
    if (!VirtualProtectEx(process, (LPVOID)at, size, PAGE_READWRITE, &old))
        return FALSE;
    ok = WriteProcessMemory(process, (LPVOID)at, data, size, &done) && done == size;
    VirtualProtectEx(process, (LPVOID)at, size, old, &old);
    return ok;
}

/* The name at `at` equals `name`, case aside when `anyCase`. */
static BOOL NameIs(HANDLE process, DWORD_PTR at, const char* name, BOOL anyCase)
{
    char read[64];
    SIZE_T length = lstrlenA(name) + 1;
    if (length > sizeof read || !Read(process, at, read, length))
        return FALSE;
    return (anyCase ? lstrcmpiA(read, name) : lstrcmpA(read, name)) == 0;
}

/* Where the image at `base` keeps the address it calls for dll!function; 0 if it imports none. */
static DWORD_PTR FindImportSlot(HANDLE process, DWORD_PTR base, const char* dll,
                                const char* function)
{
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    IMAGE_IMPORT_DESCRIPTOR descriptor;
    DWORD_PTR at;
    if (!Read(process, base, &dos, sizeof dos) ||
        !Read(process, base + dos.e_lfanew, &nt, sizeof nt))
        return 0;
    at = base + nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    for (;; at += sizeof descriptor) {
        DWORD i, thunk;
        if (!Read(process, at, &descriptor, sizeof descriptor) || descriptor.Name == 0)
            return 0;
        if (!NameIs(process, base + descriptor.Name, dll, TRUE))
            continue;
        for (i = 0;; ++i) {
            DWORD names = descriptor.OriginalFirstThunk ? descriptor.OriginalFirstThunk
                                                        : descriptor.FirstThunk;
            if (!Read(process, base + names + 4 * i, &thunk, sizeof thunk) || thunk == 0)
                break;
            if (!(thunk & IMAGE_ORDINAL_FLAG32) &&
                NameIs(process, base + thunk + 2, function, FALSE))
                return base + descriptor.FirstThunk + 4 * i;
        }
    }
}

static BOOL AnswerSessionZero(HANDLE process, DWORD_PTR base)
{
    DWORD_PTR slot = FindImportSlot(process, base, "kernel32.dll", "ProcessIdToSessionId");
    LPVOID stub;
    DWORD address;
    if (slot == 0)
        return FALSE;
    stub = VirtualAllocEx(process, NULL, sizeof kAnswerZero, MEM_COMMIT | MEM_RESERVE,
                          PAGE_EXECUTE_READWRITE);
    if (stub == NULL || !WriteProcessMemory(process, stub, kAnswerZero, sizeof kAnswerZero, NULL))
        return FALSE;
    address = (DWORD)(DWORD_PTR)stub;
    return Write(process, slot, &address, sizeof address);
}

static BOOL MoveWholeProcess(HANDLE process)
{
    typedef NTSTATUS(WINAPI * Query)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    Query query = (Query)(void (*)(void))GetProcAddress(GetModuleHandleA("ntdll.dll"),
                                                        "NtQueryInformationProcess");
    PROCESS_BASIC_INFORMATION basic;
    const DWORD zero = 0;
    if (query == NULL || query(process, ProcessBasicInformation, &basic, sizeof basic, NULL) != 0)
        return FALSE;
    /* PEB.SessionId of a 32-bit process */
    return Write(process, (DWORD_PTR)basic.PebBaseAddress + 0x1D4, &zero, sizeof zero);
}

/* The command line after this program's own name and the blanks behind it. */
static LPWSTR Tail(LPWSTR line)
{
    BOOL quoted = FALSE;
    for (; *line != 0 && (quoted || (*line != L' ' && *line != L'\t')); ++line) {
        if (*line == L'"')
            quoted = !quoted;
    }
    while (*line == L' ' || *line == L'\t')
        ++line;
    return line;
}

int main(void)
{
    LPWSTR command = Tail(GetCommandLineW());
    BOOL nobody = FALSE;
    STARTUPINFOW startup = {sizeof startup};
    PROCESS_INFORMATION started;
    DWORD_PTR base = 0;
    DWORD code = FAILED_TO_HOOK;
    if (lstrlenW(command) > 7 && CompareStringOrdinal(command, 8, L"/nobody ", 8, FALSE) == 2) {
        nobody = TRUE;
        command = Tail(command);
    }
    if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, DEBUG_ONLY_THIS_PROCESS, NULL, NULL,
                        &startup, &started))
        return FAILED_TO_HOOK;
    DebugSetProcessKillOnExit(FALSE);
    for (;;) {
        DEBUG_EVENT event;
        DWORD how = DBG_CONTINUE;
        if (!WaitForDebugEvent(&event, 30000))
            break;
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            base = (DWORD_PTR)event.u.CreateProcessInfo.lpBaseOfImage;
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
        } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
        } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
            break; /* ended before the loader's breakpoint: nothing was hooked */
        } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                how = DBG_EXCEPTION_NOT_HANDLED;
            } else {
                /* The loader's first breakpoint: imports are bound, nothing of ours has run. */
                BOOL hooked = AnswerSessionZero(started.hProcess, base) &&
                              (!nobody || MoveWholeProcess(started.hProcess));
                ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
                DebugActiveProcessStop(started.dwProcessId);
                if (!hooked) {
                    TerminateProcess(started.hProcess, FAILED_TO_HOOK);
                    break;
                }
                WaitForSingleObject(started.hProcess, INFINITE);
                GetExitCodeProcess(started.hProcess, &code);
                break;
            }
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, how);
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return (int)code;
}
