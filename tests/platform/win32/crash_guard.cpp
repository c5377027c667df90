// Linked into every Windows test program: a crash on any thread prints what
// happened and ends the process with a non-zero code.  Without it, a crash
// under Wine with its debugger off can go unnoticed in the exit code.
#include <windows.h>

#include <cstdio>

namespace {

constexpr UINT kCrashExitCode = 99;

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info ? info->ExceptionRecord : nullptr;
    char text[160];
    int n =
        std::snprintf(text, sizeof text, "crash: exception 0x%08lx at %p on thread %lu\n",
                      r ? r->ExceptionCode : 0ul, r ? r->ExceptionAddress : nullptr, GetCurrentThreadId());
    DWORD written = 0;
    if (n > 0) WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(n), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

struct CrashGuard {
    CrashGuard() {
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
        SetUnhandledExceptionFilter(ReportCrash);
    }
} gCrashGuard;

}  // namespace
