// A small Windows program for the console tests, run under Wine:
//
//   console_helper with-cp <code page> <program> [arguments...]
//       sets this console's input and output code page (what chcp does),
//       runs the program on the same console and exits with its exit code.
//       cmd cannot take the long command lines some tests need.
//   console_helper ctrl-wait [seconds [enable]]
//       installs a console control handler, writes "ready", and writes
//       "handler <event>" when the handler is called; exits 0 then, or 3
//       after the given seconds (default 20) without a call. With "enable"
//       it first takes back Ctrl+C, which a new process group starts without.
//   console_helper ctrl-send <c|break> <process group>
//       calls GenerateConsoleCtrlEvent and writes what it returned.
//   console_helper ctrl-after <ms> <c|break> <same|new> <program> [arguments...]
//       runs the program (in this process group, or a new one), after <ms>
//       milliseconds sends the event to group 0 (same) or to the program's
//       new group, writes what GenerateConsoleCtrlEvent returned, and exits
//       with the program's exit code.
//
// Its own messages go to standard output with WriteFile, one line each.
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void say(const char* text) {
    DWORD written = 0;
    const std::string line = std::string(text) + "\n";
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
              nullptr);
}

int ctrlSend(const wchar_t* which, const wchar_t* group) {
    const DWORD event = std::wcscmp(which, L"break") == 0 ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    const BOOL ok = GenerateConsoleCtrlEvent(event, std::wcstoul(group, nullptr, 10));
    char text[96];
    std::snprintf(text, sizeof text, "GenerateConsoleCtrlEvent %s, error %lu", ok ? "succeeded" : "failed",
                  static_cast<unsigned long>(ok ? 0 : GetLastError()));
    say(text);
    return ok ? 0 : 1;
}

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
void appendQuoted(std::wstring& line, const wchar_t* arg) {
    if (!line.empty()) line += L' ';
    if (*arg != L'\0' && std::wcspbrk(arg, L" \t\n\v\"") == nullptr) {
        line += arg;
        return;
    }
    line += L'"';
    for (const wchar_t* p = arg;; ++p) {
        size_t slashes = 0;
        while (*p == L'\\') {
            ++p;
            ++slashes;
        }
        if (*p == L'\0') {
            line.append(slashes * 2, L'\\');
            break;
        }
        if (*p == L'"')
            line.append(slashes * 2 + 1, L'\\');
        else
            line.append(slashes, L'\\');
        line += *p;
    }
    line += L'"';
}

BOOL WINAPI swallow(DWORD) { return TRUE; }

// Runs the program; with a delay, sends a control event that long after its start.
int run(wchar_t** argv, int first, int count, DWORD flags, int delay = -1, const wchar_t* event = nullptr) {
    std::wstring line;
    for (int i = first; i < count; ++i) appendQuoted(line, argv[i]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi)) {
        say("console_helper: CreateProcessW failed");
        return 125;
    }
    if (delay >= 0) {
        // The sender is in group 0 too and must outlive the event. Installed
        // after the start: an ignore flag set before would be inherited.
        SetConsoleCtrlHandler(swallow, TRUE);
        Sleep(static_cast<DWORD>(delay));
        const std::wstring group = std::to_wstring((flags & CREATE_NEW_PROCESS_GROUP) ? pi.dwProcessId : 0);
        ctrlSend(event, group.c_str());
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 125;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

HANDLE called = nullptr;

BOOL WINAPI handler(DWORD event) {
    char text[64];
    std::snprintf(text, sizeof text, "handler %lu", static_cast<unsigned long>(event));
    say(text);
    SetEvent(called);
    return TRUE;
}

int ctrlWait(int seconds, bool enable) {
    called = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A new process group starts with Ctrl+C ignored; a program may take it back.
    if (enable) SetConsoleCtrlHandler(nullptr, FALSE);
    if (!SetConsoleCtrlHandler(handler, TRUE)) {
        say("console_helper: SetConsoleCtrlHandler failed");
        return 125;
    }
    say("ready");
    return WaitForSingleObject(called, static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0 ? 0 : 3;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr || count < 2) return 125;
    const std::wstring command = argv[1];
    if (command == L"with-cp" && count >= 4) {
        const UINT page = std::wcstoul(argv[2], nullptr, 10);
        if (!SetConsoleOutputCP(page) || !SetConsoleCP(page) || GetConsoleOutputCP() != page) {
            say("console_helper: the code page was not set");
            return 125;
        }
        return run(argv, 3, count, 0);
    }
    if (command == L"ctrl-wait")
        return ctrlWait(count >= 3 ? static_cast<int>(std::wcstol(argv[2], nullptr, 10)) : 20,
                        count >= 4 && std::wcscmp(argv[3], L"enable") == 0);
    if (command == L"ctrl-send" && count == 4) return ctrlSend(argv[2], argv[3]);
    if (command == L"ctrl-after" && count >= 6)
        return run(argv, 5, count, std::wcscmp(argv[4], L"new") == 0 ? CREATE_NEW_PROCESS_GROUP : 0,
                   static_cast<int>(std::wcstol(argv[2], nullptr, 10)), argv[3]);
    say("console_helper: unknown command");
    return 125;
}
