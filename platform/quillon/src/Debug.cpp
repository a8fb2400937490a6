// Contract hook: the replaceable report of a failed contract, and the debugger check.
#include "quillon/Debug.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace quillon {
namespace debug {

namespace {

std::mutex gDialogMutex;
ContractDialog gDialog;  // empty: the default line on stderr

bool DefaultDialog(const char* inExpression, const char* inFile, std::int32_t inLine) {
    std::fprintf(stderr, "contract failed: %s at %s:%ld\n", inExpression ? inExpression : "(null)",
                 inFile ? inFile : "(null)", static_cast<long>(inLine));
    return false;
}

}  // namespace

bool BreakAfterContractDialog(const char* inExpression, const char* inFile, std::int32_t inLine) {
    ContractDialog dialog;
    {
        // Called outside the lock, so a dialog may itself replace the dialog.
        std::lock_guard<std::mutex> lock(gDialogMutex);
        dialog = gDialog;
    }
    if (!dialog) return DefaultDialog(inExpression, inFile, inLine);
    return dialog(inExpression, inFile, inLine);
}

ContractDialog SetContractDialog(ContractDialog inDialog) {
    std::lock_guard<std::mutex> lock(gDialogMutex);
    std::swap(gDialog, inDialog);
    return inDialog;
}

bool IsDebuggerAttached() {
#if defined(_WIN32)
    return IsDebuggerPresent() != 0;
#elif defined(__linux__)
    // A debugger attaches as the tracer; the kernel names it in our status file.
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return false;
    bool attached = false;
    char line[256];
    static const char kKey[] = "TracerPid:";
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, kKey, sizeof kKey - 1) == 0) {
            long pid = 0;
            attached = std::sscanf(line + sizeof kKey - 1, "%ld", &pid) == 1 && pid != 0;
            break;
        }
    }
    std::fclose(status);
    return attached;
#else
    return false;
#endif
}

}  // namespace debug
}  // namespace quillon
