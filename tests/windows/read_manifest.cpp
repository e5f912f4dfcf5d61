// Reads the manifest of a program as Windows does when it starts it (an activation context from
// its resource 1), and says on standard error what the system makes of it: the long-path
// setting, and whether it names Windows 10 and 11.
//   read_manifest.exe PROGRAM
#include <windows.h>

#include <shellapi.h>

#include <cstring>
#include <string>

static void say(const std::wstring &text)
{
    std::string bytes(text.begin(), text.end()); // ASCII only
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), DWORD(bytes.size()), &written, nullptr);
}

int wmain()
{
    int count = 0;
    wchar_t **words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words || count != 2)
        return 2;
    ACTCTXW wanted = {};
    wanted.cbSize = sizeof wanted;
    wanted.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    wanted.lpSource = words[1];
    wanted.lpResourceName = MAKEINTRESOURCEW(1);
    const HANDLE context = CreateActCtxW(&wanted);
    if (context == INVALID_HANDLE_VALUE) {
        say(L"no manifest the system reads\n");
        return 1;
    }
    wchar_t value[64] = {};
    SIZE_T size = 0;
    if (QueryActCtxSettingsW(0, context, L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                             L"longPathAware", value, 64, &size))
        say(L"longPathAware " + std::wstring(value) + L"\n");
    else
        say(L"no longPathAware\n");
    // The elements' layout differs between SDKs; the GUID's bytes are found wherever they lie.
    const GUID windows10 = {
        0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
    char buffer[4096];
    SIZE_T got = 0;
    if (!QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext, buffer,
                      sizeof buffer, &got))
        got = 0;
    bool named = false;
    for (SIZE_T at = 0; !named && at + sizeof windows10 <= got; ++at)
        named = std::memcmp(buffer + at, &windows10, sizeof windows10) == 0;
    say(named ? L"supportedOS Windows 10 and 11\n" : L"no supportedOS Windows 10 and 11\n");
    ReleaseActCtx(context);
    return 0;
}
