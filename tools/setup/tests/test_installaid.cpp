// The installer library: its export names (nm -D of the staged library), the alias
// tables, the update notice, the message boxes, ending programs and the firewall
// exception through the exports, and the installaid command as package scripts use it.
#include "net/firewall.h"
#include "installaid.h"
#include "installaid_core.h"
#include "testenv.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The staged tools folder, which holds both libinstallaid.so and the installaid command.
const std::string kTools = std::string(ORVA_STAGE_DIR) + "/tools/";

// Wraps the text in single quotes and turns each embedded quote into close-escape-reopen: it's
// becomes 'it'\''s'.
std::string ShellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char ch : text)
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

// The boxes shown, captured instead of written to the terminal.
struct Box {
    std::string text, caption;
    uint32_t style;
};
// Boxes recorded by CaptureBox; g_answer is what every captured box returns. SetUp resets both for
// each test.
std::vector<Box> g_boxes;
int32_t g_answer = IA_IDOK;

int32_t CaptureBox(void*, const char* text, const char* caption, uint32_t style)
{
    // A null text or caption is recorded as "(null)", so a test can tell it apart from an empty
    // string.
    g_boxes.push_back({text ? text : "(null)", caption ? caption : "(null)", style});
    return g_answer;
}

// Each test gets a fresh temporary folder and captured boxes. TearDown restores the terminal box
// so later tests see the library's normal behaviour.
struct InstallAid : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        dir = testenv::MakeTempDir("installaid-");
        g_boxes.clear();
        g_answer = IA_IDOK;
        InstallAidSetBox(CaptureBox);
    }
    void TearDown() override
    {
        InstallAidSetBox(nullptr);
        testenv::RemoveTree(dir);
    }
    std::string File(const std::string& name, const std::string& text)
    {
        testenv::WriteFile(dir + name, text);
        return dir + name;
    }
};

}  // namespace

TEST(InstallAidLibrary, ExportsExactlyTheNamedFunctions)
{
    int rc = -1;
    std::string out = testenv::Shell("nm -D --defined-only " + kTools + "libinstallaid.so", &rc);
    ASSERT_EQ(rc, 0) << out;
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, kind, name;
        fields >> address >> kind >> name;
        // nm prints address, kind and name on each line; kind "A" marks absolute symbols such as
        // version nodes, which are not functions.
        if (kind != "A")  // version nodes
            names.push_back(name);
    }
    std::vector<std::string> expected = {"GetCondition_0", "GetCondition_2", "GetConditionAlias", "GetDllVersion",
                                         "GetExecutionAlias", "SetExecution_0", "SetExecution_1", "SetExecution_3",
                                         "SetExecution_4", "SetExecution_5", "SetExecution_6", "SetExecution_7"};
    // Both lists are sorted so the order of nm's output doesn't matter; any extra or missing
    // export fails the test.
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(InstallAid, AliasesNameEachConditionAndAction)
{
    EXPECT_EQ(GetDllVersion(), 1);
    const char* conditions[] = {"MessageBoxYesNo", nullptr, "StringStartsWith", nullptr};
    const char* actions[] = {"Newer Version Available",
                             "Newer Version Available (Silent)",
                             nullptr,
                             "Add Application to Firewall Rules",
                             "Add Port Monitor",
                             "Remove Port Monitor",
                             "MessageBox",
                             "KillProcess",
                             nullptr};
    char buf[INSTALLAID_ALIAS_MAX];
    EXPECT_EQ(GetConditionAlias(-1, buf), nullptr);
    EXPECT_EQ(GetExecutionAlias(-1, buf), nullptr);
    // Each table is probed one index past its end (3 and 8) to check the upper bound.
    for (int n = 0; n < 4; n++) {
        char* got = GetConditionAlias(n, buf);
        EXPECT_EQ(got ? std::string(got) : "NULL", conditions[n] ? conditions[n] : "NULL") << n;
        if (got) {
            // The alias is returned in the caller's buffer itself, not in a separate copy.
            EXPECT_EQ(got, buf);
        }
    }
    for (int n = 0; n < 9; n++) {
        char* got = GetExecutionAlias(n, buf);
        EXPECT_EQ(got ? std::string(got) : "NULL", actions[n] ? actions[n] : "NULL") << n;
    }
}

TEST_F(InstallAid, PrefixTestAndQuestion)
{
    struct {
        const char* text;
        const char* prefix;
        int32_t result;
    } cases[] = {
        {"C:/Programme/ORVA", "c:/programme", 1}, {"orvabox", "ORVA", 1}, {"orvabox", "orvabox", 1},
        {"orva", "orvabox", 0},                   {"box", "orva", 0},     {nullptr, "orva", 0},
        {"orva", nullptr, 0},
    };
    // The first text is passed as "ignored" to show that it is never read.
    for (const auto& c : cases)
        EXPECT_EQ(GetCondition_2(nullptr, "ignored", c.text, nullptr, c.prefix), c.result)
            << (c.text ? c.text : "NULL") << " / " << (c.prefix ? c.prefix : "NULL");

    g_answer = IA_IDYES;
    EXPECT_EQ(GetCondition_0(nullptr, nullptr, "Setup", nullptr, "Weiter?"), 1);
    g_answer = IA_IDNO;
    EXPECT_EQ(GetCondition_0(nullptr, nullptr, "Setup", nullptr, "Weiter?"), 0);
    ASSERT_EQ(g_boxes.size(), 2u);
    EXPECT_EQ(g_boxes[0].text, "Weiter?");
    EXPECT_EQ(g_boxes[0].caption, "Setup");
    EXPECT_EQ(g_boxes[0].style, (uint32_t)(IA_MB_YESNO | IA_MB_ICONQUESTION));
}

// The library's version is 3.0.15. "3 0 15" is therefore not newer, "HIDE" matches hide without
// case, and "4" reads as 4.0.0 with no message, which gives the built-in text. In the mixed file,
// the tab-separated 3 0 17 line is the first newer one; its blanks and CR are dropped and the 5 0
// 0 line is never reached.
TEST_F(InstallAid, UpdateNoticeFindsTheFirstNewerVersion)
{
    const std::string none = "Es sind keine neueren Programmversionen erh\xC3\xA4ltlich";
    const std::string fallback = "Es ist eine neuere Programmversion verf\xC3\xBCgbar. Neue Versionen erhalten Sie "
                                 "\xC3\xBC" "ber dieselbe\nBezugsquelle \xC3\xBC" "ber die Sie auch diese Version "
                                 "erhalten haben. Falls Sie dies tun wollen,\nbrechen Sie das Setup nun ab.\nSie "
                                 "k\xC3\xB6nnen eine neue Programmversion aber auch zu jedem sp\xC3\xA4teren "
                                 "Zeitpunkt installieren.";
    struct Case {
        const char* name;
        std::string file;
        const char* mode;
        std::string shown;  // "" = no box
    } cases[] = {
        {"same version", "orvabox 3 0 15 Neu\n", "show", none},
        {"build 16, two lines", "orvabox 3 0 16 Neue~Version\n", "show", "Neue\nVersion"},
        {"same version, hidden", "orvabox 3 0 15 Neu\n", "HIDE", ""},
        {"newer is shown when hidden", "orvabox 3 1 0 Jetzt\n", "hide", "Jetzt"},
        {"missing numbers count 0", "ORVABOX 4\n", "show", fallback},
        {"minor above 0", "orvabox 3 1\n", "show", fallback},
        {"comments, other products and older lines skipped",
         "# orvabox 9 9 9 no\n;orvabox 9 9 9 no\n\n  \t\r\nandere 9 9 9 no\norvabox 2 9 99 alt\n"
         "orvabox\t3 0 17   Erste Zeile\r\norvabox 5 0 0 Zweite\n",
         "show", "Erste Zeile"},
        {"message of 1024 characters is dropped", "orvabox 3 0 16 " + std::string(1024, 'x') + "\n", "show",
         fallback},
        {"message of 1023 characters is kept", "orvabox 3 0 16 " + std::string(1023, 'x') + "\n", "show",
         std::string(1023, 'x')},
    };
    for (const Case& c : cases) {
        g_boxes.clear();
        std::string file = File("update.txt", c.file);
        // Any readable file makes the action succeed, whatever it contains.
        EXPECT_EQ(SetExecution_0(nullptr, nullptr, file.c_str(), "OrvaBox", c.mode), 1) << c.name;
        if (c.shown.empty()) {
            EXPECT_TRUE(g_boxes.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(g_boxes.size(), 1u) << c.name;
        EXPECT_EQ(g_boxes[0].text, c.shown) << c.name;
        EXPECT_EQ(g_boxes[0].caption, "Update-Info") << c.name;
        EXPECT_EQ(g_boxes[0].style, (uint32_t)IA_MB_ICONINFORMATION) << c.name;
    }

    // The silent form shows nothing when there is nothing newer.
    g_boxes.clear();
    // The silent form ignores the mode it is given, so "show" still gives no box for an equal
    // version.
    std::string file = File("update.txt", "orvabox 3 0 15\n");
    EXPECT_EQ(SetExecution_1(nullptr, nullptr, file.c_str(), "orvabox", "show"), 1);
    EXPECT_TRUE(g_boxes.empty());
    // No update file: a box says so and the action fails; missing texts fail quietly.
    EXPECT_EQ(SetExecution_0(nullptr, nullptr, (dir + "missing.txt").c_str(), "orvabox", "show"), 0);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, "Es sind keine Update-Informationen verf\xC3\xBCgbar");
    EXPECT_EQ(SetExecution_0(nullptr, nullptr, nullptr, "orvabox", "show"), 0);
    EXPECT_EQ(SetExecution_0(nullptr, nullptr, file.c_str(), nullptr, "show"), 0);
    EXPECT_EQ(SetExecution_0(nullptr, nullptr, file.c_str(), "orvabox", nullptr), 0);
    // Null texts return before any box, so the count is still the one box from the missing file.
    EXPECT_EQ(g_boxes.size(), 1u);
}

TEST_F(InstallAid, MessageBoxIcons)
{
    struct {
        const char* icon;
        uint32_t style;
    } cases[] = {
        {"MB_ICONINFORMATION", IA_MB_ICONINFORMATION}, {"mb_iconquestion", IA_MB_ICONQUESTION},
        {"MB_ICONWARNING", IA_MB_ICONWARNING},         {"Mb_IconError", IA_MB_ICONERROR},
        {"MB_ICONSTOP", 0},                            {nullptr, 0},
    };
    for (const auto& c : cases) {
        g_boxes.clear();
        // CaptureBox returns g_answer, which is IDOK here, so a shown box makes the action return
        // 1.
        EXPECT_EQ(SetExecution_6(nullptr, nullptr, "Text", "Titel", c.icon), IA_IDOK);
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0].style, c.style) << (c.icon ? c.icon : "NULL");
    }
    g_boxes.clear();
    EXPECT_EQ(SetExecution_6(nullptr, nullptr, nullptr, "Titel", nullptr), 0);
    EXPECT_EQ(SetExecution_6(nullptr, nullptr, "Text", nullptr, nullptr), 0);
    EXPECT_TRUE(g_boxes.empty());
}

TEST_F(InstallAid, KillProcessEndsEveryInstanceByName)
{
    // A copy of sleep under a name no other process on the machine has.
    std::string name = "iak" + std::to_string(getpid());
    std::string prog = dir + name;
    ASSERT_EQ(testenv::ShellStatus("cp /bin/sleep " + prog), 0);
    auto start = [&](bool ignoreTerm) {
        pid_t pid = fork();
        if (pid == 0) {
            if (ignoreTerm)
                signal(SIGTERM, SIG_IGN);  // kept across exec: only the forced end stops it
            execl(prog.c_str(), prog.c_str(), "60", (char*)nullptr);
            // Reached only if exec fails; _exit leaves without running the parent's exit handlers
            // in the child.
            _exit(127);
        }
        return pid;
    };
    auto ended = [](pid_t pid) {
        int status = 0;
        // Reaps the child and returns the signal that ended it, or 0 if it exited normally.
        return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    };
    // The exec has happened once the process shows the program's name.
    auto running = [&](pid_t pid) {
        for (int i = 0; i < 500; i++) {
            if (testenv::Shell("readlink /proc/" + std::to_string(pid) + "/exe") == prog + "\n")
                return true;
            usleep(10000);
        }
        return false;
    };

    pid_t polite = start(false), stubborn = start(true);
    ASSERT_TRUE(running(polite));
    ASSERT_TRUE(running(stubborn));
    // The name in other case and with ".exe", as a setup passes it.
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // With 1000 ms, the polite child ends on SIGTERM; the stubborn one is waited on for the full
    // second and then killed.
    EXPECT_EQ(SetExecution_7(nullptr, nullptr, (upper + ".exe").c_str(), "1000", nullptr), 1);
    EXPECT_EQ(ended(polite), SIGTERM);
    EXPECT_EQ(ended(stubborn), SIGKILL);

    // Nothing of that name runs any more; no name, nothing to do.
    EXPECT_EQ(SetExecution_7(nullptr, nullptr, name.c_str(), "100", nullptr), 0);
    EXPECT_EQ(SetExecution_7(nullptr, nullptr, nullptr, "100", nullptr), 0);
}

TEST_F(InstallAid, FirewallExceptionAndUnsupportedPortMonitors)
{
    std::string program = dir + "orva";
    EXPECT_EQ(SetExecution_3(nullptr, nullptr, program.c_str(), "ORVABOX Server", nullptr), 1);
    // The test expects the program to count as authorized once it has been added; an empty name is
    // expected to fail.
    EXPECT_EQ(FirewallIsApplicationAuthorized(program.c_str()), 1);
    EXPECT_EQ(SetExecution_3(nullptr, nullptr, program.c_str(), "", nullptr), 0);

    // Stderr is captured because InstallAidNotSupported writes its message there.
    testing::internal::CaptureStderr();
    EXPECT_EQ(SetExecution_4(nullptr, nullptr, "ORVA Port", "orvamon.dll", nullptr), 0);
    EXPECT_EQ(SetExecution_5(nullptr, nullptr, "ORVA Port", nullptr, nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Add Port Monitor: not supported on this system"), std::string::npos) << err;
    EXPECT_NE(err.find("Remove Port Monitor: not supported on this system"), std::string::npos) << err;
}

TEST_F(InstallAid, CommandLineForPackageScripts)
{
    const std::string cmd = kTools + "installaid";
    int rc = -1;
    std::string out = testenv::Shell(cmd + " list", &rc);
    EXPECT_EQ(rc, 0);
    // list prints only numbers that have an alias, so condition 1 and action 2 are absent.
    EXPECT_EQ(out, "condition 0: MessageBoxYesNo\ncondition 2: StringStartsWith\n"
                   "action 0: Newer Version Available\naction 1: Newer Version Available (Silent)\n"
                   "action 3: Add Application to Firewall Rules\naction 4: Add Port Monitor\n"
                   "action 5: Remove Port Monitor\naction 6: MessageBox\naction 7: KillProcess\n");

    struct Case {
        std::string args;
        std::string input;
        int code;
        std::string out;  // expected within standard output and error
    } cases[] = {
        {"condition StringStartsWith /opt/orvabox '' /opt", "", 0, ""},
        {"condition 2 /usr/local '' /opt", "", 1, ""},
        {"condition messageboxyesno Setup '' 'Dienst beenden?'", "j\n", 0, "[Setup] (Frage)\nDienst beenden?\n(j/n) "},
        {"condition 0 Setup '' 'Dienst beenden?'", "n\n", 1, "(j/n) "},
        {"condition 0 Setup '' 'Dienst beenden?'", "", 1, "(j/n) "},
        {"action 6 'Fertig~ok' Setup MB_ICONWARNING", "", 0, "[Setup] (Warnung)\nFertig~ok\n"},
        {"action 'Newer Version Available' " + ShellQuote(testenv::TempRoot() + "/none.txt") + " orvabox show", "",
         1, "[Update-Info] (Information)\nEs sind keine Update-Informationen verf\xC3\xBCgbar\n"},
        {"action 'add port monitor' 'ORVA Port' orvamon.dll", "", 1,
         "Add Port Monitor: not supported on this system"},
        {"action 7", "", 1, ""},
        {"action 2", "", 2, "error: no action <2>"},
        {"condition Unknown", "", 2, "error: no condition <Unknown>"},
        {"run 1", "", 2, "syntax:"},
        {"", "", 2, "syntax:"},
    };
    for (const Case& c : cases) {
        std::string input = testenv::TempRoot() + "/answer.txt";
        testenv::WriteFile(input, c.input);
        // Each case reads its answer from a file on stdin, and stderr is merged into the captured
        // output.
        out = testenv::Shell(cmd + " " + c.args + " <" + input + " 2>&1", &rc);
        EXPECT_EQ(rc, c.code) << c.args << "\n" << out;
        EXPECT_NE(out.find(c.out), std::string::npos) << c.args << "\n" << out;
        unlink(input.c_str());
    }
}
