// clavimo-check's quoting of a Windows command line: a table of awkward arguments, each with
// the text it must become. In the Windows build (under Wine) each line is also split again by
// CommandLineToArgvW, and by a real child process's C runtime, which must give the arguments
// back exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check.h"

#ifdef _WIN32
#include <windows.h>
// shellapi.h after windows.h: it uses its types.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

namespace {

struct QuotingCase {
    const char *argument;
    const char *quoted;
};

// Backslashes are taken as they are except right before a quote (there, and before the
// closing quote, they are doubled); a quote inside is escaped; anything with a space, a tab
// or a quote is quoted, and so is the empty argument, which would vanish otherwise.
const QuotingCase CASES[] = {
    {"plain", "plain"},
    {"", "\"\""},
    {"two words", "\"two words\""},
    {"tab\there", "\"tab\there\""},
    {"new\nline", "\"new\nline\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"\"", "\"\\\"\""},
    {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
    {"C:\\dir\\file", "C:\\dir\\file"},
    {"a\\\"b", "\"a\\\\\\\"b\""},
    {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
    {"trailing\\\\", "trailing\\\\"},
    {"trailing \\\\", "\"trailing \\\\\\\\\""},
    {"\\\\server\\share", "\\\\server\\share"},
    {"{port}", "{port}"},
    {"&|<>^%!", "&|<>^%!"},
    {"  ", "\"  \""},
    {"\xc3\xa8 caf\xc3\xa9", "\"\xc3\xa8 caf\xc3\xa9\""},
};

TEST(WindowsQuoting, EachAwkwardArgumentBecomesItsQuotedText) {
    for (const QuotingCase &c : CASES)
        EXPECT_EQ(quote_windows_argument(c.argument), c.quoted)
            << "argument [" << c.argument << "]";
}

TEST(WindowsQuoting, ACommandLineIsTheQuotedArgumentsWithOneSpaceBetween) {
    EXPECT_EQ(windows_command_line({"prog.exe", "", "a b", "c"}), "prog.exe \"\" \"a b\" c");
    EXPECT_EQ(windows_command_line({"prog.exe"}), "prog.exe");
}

#ifdef _WIN32
std::wstring wide(const std::string &text) {
    std::wstring result(text.size() + 1, L'\0');
    int length =
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), int(result.size()));
    result.resize(size_t(length > 0 ? length - 1 : 0));
    return result;
}

std::string narrow(const wchar_t *text) {
    std::string result(wcslen(text) * 4 + 1, '\0');
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), int(result.size()),
                                     nullptr, nullptr);
    result.resize(size_t(length > 0 ? length - 1 : 0));
    return result;
}

std::vector<std::string> every_argument() {
    std::vector<std::string> args{"prog.exe"};
    for (const QuotingCase &c : CASES) args.push_back(c.argument);
    return args;
}

TEST(WindowsQuoting, CommandLineToArgvWSplitsTheLineBackIntoTheArguments) {
    std::vector<std::string> args = every_argument();
    std::wstring line = wide(windows_command_line(args));
    int count = 0;
    wchar_t **split = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; i++) back.push_back(narrow(split[i]));
    LocalFree(split);
    EXPECT_EQ(back, args);
}

// The child prints each argument it was given between brackets, one a line (see main).
TEST(WindowsQuoting, AChildProcessGetsTheArgumentsBackAsTheyWere) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::vector<std::string> args = every_argument();
    args[0] = "child";
    args.insert(args.begin(), "--print-arguments");
    args.insert(args.begin(), narrow(self));
    std::wstring line = wide(windows_command_line(args));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = write;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &info));
    CloseHandle(write);
    std::string output;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got) output.append(buffer, got);
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    CloseHandle(read);
    std::string expected;
    for (size_t i = 2; i < args.size(); i++) expected += "[" + args[i] + "]\n";
    EXPECT_EQ(output, expected);
}
#endif

}  // namespace

#ifdef _WIN32
// As a child of the test above: the arguments after --print-arguments, as the C runtime split
// them for main (in UTF-8: the test carries the programs' UTF-8 manifest).
int main(int argc, char **argv) {
    if (argc > 1 && std::string(argv[1]) == "--print-arguments") {
        _setmode(_fileno(stdout), _O_BINARY);  // "\n" as it is, for the comparison
        for (int i = 2; i < argc; i++) printf("[%s]\n", argv[i]);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
#endif
