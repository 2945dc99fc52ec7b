/*
 * Test harness that runs the dialog engine either inside the test process or as a spawned orva
 * server in a temporary folder. For the in-process engine, E2eEngineSetup must run first: once per
 * process it fixes the environment, writes a profile, loads and opens the simulated audio adapter
 * and registers an atexit teardown. E2eEngineRules, E2eSimCommand and E2eEngineQuiesce then act on
 * that state through g_simLib and the engine's shared tables. For the server, E2eServer wraps a
 * ServerFolder: Create, then Script and Start write the profile and launch orva. Sim, Call, Capi
 * and Command then drive it over a Unix socket, a spawned capisimctl and the process-table command
 * word, and Destroy stops it and removes its shared objects.
 */
#include "helper_e2e.h"

#include "dialogrules.h"
#include "dialogtable.h"
#include "dialogthread.h"
#include "eventcallback.h"
#include "log.h"
#include "profile.h"
#include "shm.h"
#include "testenv.h"
#include "simaudio.h"
#include "strutil.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;

static void SleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool E2eWait(const std::function<bool()>& pred, unsigned ms)
{
    // waited counts sleeps, not elapsed time, and pred is checked once more after the limit: with
    // ms 0 it runs exactly once, with ms 25 up to four times. The real wait can exceed ms by
    // pred's own cost.
    for (unsigned waited = 0;; waited += 10) {
        if (pred())
            return true;
        if (waited >= ms)
            return false;
        SleepMs(10);
    }
}

std::string E2eWriteFile(const std::string& path, const std::string& text)
{
    // The temporary stream is flushed and closed at the end of the statement; a failed open writes
    // nothing, and the path is still returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

int E2eCount(const std::string& text, const std::string& needle)
{
    std::istringstream s(text);
    std::string line;
    int n = 0;
    while (std::getline(s, line))
        n += line.find(needle) != std::string::npos;
    return n;
}

std::string E2eTempDir(const char* tag)
{
    const char* base = getenv("ORVA_TEST_TMP");
    std::string parent = base && *base ? base : fs::temp_directory_path().string();
    fs::create_directories(parent);
    std::string templ = parent + "/" + tag + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    // mkdtemp replaces the XXXXXX in place, so it needs this writable, null-terminated copy; on
    // failure the caller gets "".
    if (!mkdtemp(buf.data()))
        return "";
    // mkdtemp creates the folder with mode 0700; 0755 lets other processes read and enter it.
    chmod(buf.data(), 0755);
    return buf.data();
}

std::string E2ePluginPath()
{
    // The literal "/server-e2e/" and E2E_PLUGIN_FILE are joined at compile time.
    return std::string(ORVA_BINARY_DIR) + "/server-e2e/" E2E_PLUGIN_FILE;
}

std::string E2eSimAudioPath()
{
    return std::string(ORVA_STAGE_DIR) + "/simaudio.oba";
}

std::string E2eRulesProfile(const std::vector<E2eRule>& rules)
{
    std::string out;
    char head[32];
    for (size_t i = 0; i < rules.size(); ++i) {
        const E2eRule& r = rules[i];
        // Sections are numbered in vector order from 00, so the third rule becomes [script02].
        snprintf(head, sizeof head, "[script%02zu]\n", i);
        out += head;
        out += "name=" + r.name + "\n";
        out += "source=" + r.source + "\n";
        out += "target=" + r.target + "\n";
        out += "flags=" + std::to_string(r.flags) + "\n";
        out += "startTime=" + std::to_string(r.startTime) + "\n";
        out += "endTime=" + std::to_string(r.endTime) + "\n";
        out += "weekDayMask=" + std::to_string(r.weekDayMask) + "\n";
        out += "repeat=" + std::to_string(r.repeat) + "\n";
        out += "nextStart=" + std::to_string(r.nextStart) + "\n";
        // Any nonzero fOnce is written as "yes".
        out += std::string("fOnce=") + (r.fOnce ? "yes" : "no") + "\n";
        out += "delay=" + std::to_string(r.delay) + "\n";
        out += "dsn=" + r.dsn + "\n";
        out += "resource=" + r.resource + "\n";
    }
    return out;
}

// ---- the engine in this process ------------------------------------------------------

static std::string g_engineDir;
// Handle of the simaudio library that AudioAdapterLoad already mapped; it stays null until setup
// gets that far, and E2eSimCommand checks for that.
static void* g_simLib;

void E2eEngineSetup(const std::string& extraProfile)
{
    // A non-empty g_engineDir marks setup as done. A failure before it is set lets a later call
    // try again; a failure after it does not.
    if (!g_engineDir.empty())
        return;
    std::string dir = E2eTempDir("engine_");
    ASSERT_FALSE(dir.empty());
    g_engineDir = dir;
    std::string prog = dir + "/prog", data = dir + "/data", tmp = dir + "/tmp";
    fs::create_directories(prog);
    fs::create_directories(data);
    fs::create_directories(tmp);
    chmod(prog.c_str(), 0755);
    // The environment is set before any engine call below reads it.
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("ORVA_APPDATA", data.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/user").c_str(), 1);
    std::string prefix = testenv::ShmPrefix("eng");
    setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
    // Named now, before the line's thread runs: a variable added while another thread
    // reads the environment may move it under that thread.
    fs::create_directories(dir + "/odbc");
    setenv("ODBCSYSINI", (dir + "/odbc").c_str(), 1);
    setenv("ODBCINI", (dir + "/odbc/odbc.ini").c_str(), 1);
    // The plug-in is copied into prog so that the module scan of that folder finds it.
    fs::copy_file(E2ePluginPath(), prog + "/" E2E_PLUGIN_FILE);
    std::string profile = dir + "/orva.obp";
    // extraProfile goes last, after the default sections.
    E2eWriteFile(profile, "[main]\n[audio]\ndll=" + E2eSimAudioPath() +
                              "\n[simaudio]\nring_first_ms=20\nring_repeat_ms=100\n"
                              "connections=300\n" +
                              extraProfile);
    ProfileSetFileName(profile.c_str());
    ModuleScanSetFolder(prog.c_str());
    if (ProcInfoOpen() == 1)
        ServerSlot = ProcInfoGetSlot(nullptr);  // the statistics land in it
    DialogListsInit();
    ASSERT_EQ(AudioAdapterLoad(), 1) << E2eEngineLog();
    // RTLD_NOLOAD only returns a handle to a library that is already loaded; it never loads it a
    // second time.
    g_simLib = dlopen(E2eSimAudioPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(g_simLib, nullptr);
    // The adapter keeps a profile path of its own.
    auto setProfile = (SimAudioSetProfileFn)dlsym(g_simLib, "SimAudioSetProfile");
    ASSERT_NE(setProfile, nullptr);
    setProfile(profile.c_str());
    // The callback is set before AudioOpen, so the adapter has a target from the moment it is
    // open.
    ASSERT_EQ(Audio.AudioSetCallback(DialogEventCallback), 0);
    ASSERT_EQ(Audio.AudioOpen(), 0);
    // The line's thread must be ended before the library's statics go away.
    atexit([] {
        DialogAbortAll();
        E2eWait([] { return DialogThreadCount() == 0; }, 3000);
        AudioAdapterUnload();
        DialogListsClose();
        DialogRulesClose();
        ProcInfoClose();
        for (const char* n : {"Global\\" DIALOG_TABLE_SHM_NAME, "Global\\" DIALOG_RULES_SHM_NAME,
                              PROCINFO_TABLE_NAME, PROCINFO_MUTEX_NAME, PROCINFO_EVENT_NAME})
            ShmUnlink(n);
        std::error_code ec;
        fs::remove_all(g_engineDir, ec);
    });
    // Calls are accepted only once everything above is open.
    DialogSetAccepting(1);
}

std::string E2eEngineDir()
{
    return g_engineDir;
}

void E2eEngineRules(const std::vector<E2eRule>& rules)
{
    DialogRuleTable* t = DialogRulesTable();
    ASSERT_NE(t, nullptr);
    ASSERT_LE(rules.size(), (size_t)DIALOG_RULES_MAX);
    // The whole array is zeroed, so rows past the new count hold no leftovers from earlier tests.
    memset((void*)t->rules, 0, sizeof t->rules);
    for (size_t i = 0; i < rules.size(); ++i) {
        const E2eRule& r = rules[i];
        DialogRule& d = t->rules[i];
        StrCopy(d.name, r.name.c_str(), sizeof d.name);
        StrCopy(d.source, r.source.c_str(), sizeof d.source);
        StrCopy(d.target, r.target.c_str(), sizeof d.target);
        StrCopy(d.resource, r.resource.c_str(), sizeof d.resource);
        StrCopy(d.dsn, r.dsn.c_str(), sizeof d.dsn);
        d.flags = r.flags;
        d.startTime = (uint16_t)r.startTime;
        d.endTime = (uint16_t)r.endTime;
        d.weekDayMask = (uint8_t)r.weekDayMask;
        d.repeat = (uint16_t)r.repeat;
        d.nextStart = r.nextStart;
        d.fOnce = (uint32_t)r.fOnce;
        d.delay = (uint16_t)r.delay;
    }
    // Rows are filled first; the count is set after them.
    t->capacity = DIALOG_RULES_MAX;
    t->count = (uint32_t)rules.size();
}

std::string E2eEngineLog()
{
    char path[4096];
    // A missing log file yields "".
    LogFilePath(path, sizeof path, nullptr);
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool E2eEngineWaitLog(const std::string& text, unsigned ms)
{
    // The whole log is read again on each 10 ms poll.
    return E2eWait([&] { return E2eEngineLog().find(text) != std::string::npos; }, ms);
}

std::string E2eSimCommand(const std::string& line, int* value)
{
    auto fn = g_simLib ? (SimAudioCommandFn)dlsym(g_simLib, "SimAudioCommand") : nullptr;
    if (!fn)
        return "error: no simaudio";
    // The "" initializer zero-fills the buffer, so reply is an empty string if the command writes
    // nothing.
    char reply[1024] = "";
    fn(line.c_str(), reply, sizeof reply);
    if (value)
        *value = strncmp(reply, "ok ", 3) == 0 ? atoi(reply + 3) : -1;
    return reply;
}

void E2eEngineQuiesce()
{
    DialogAbortAll();
    E2eWait([] { return DialogThreadCount() == 0; }, 5000);
    // First pass: a slot still marked busy but with no dialog thread left is released.
    for (int s = 0; s < DIALOG_SLOTS; ++s) {
        DialogRecord* rec = DialogRecordAt(s);
        if (rec && rec->state != 0 && !rec->thread)
            DialogSlotRelease(rec);
    }
    // Calls of the simulated line still in setup or clearing settle meanwhile.
    SleepMs(150);
    // Second pass, after the pause: slots that settled late are released, and slots already at
    // state 0 are cleared.
    for (int s = 0; s < DIALOG_SLOTS; ++s) {
        DialogRecord* rec = DialogRecordAt(s);
        if (rec && rec->state != 0 && !rec->thread)
            DialogSlotRelease(rec);
        if (rec && rec->state == 0)
            DialogSlotClear(rec);
    }
    // Accepting is switched on again at the end, whatever it was before.
    DialogSetAccepting(1);
}

// ---- the real server ---------------------------------------------------------------------

void E2eServer::Create(bool tts)
{
    f.Create();
    if (!tts)
        fs::remove(f.program + "/espeak.oba");
    for (const char* d : {"/pcm/dynamic", "/pcm/static", "/pcm/record"})
        fs::create_directories(f.root + d);
    // Without overwrite_existing, copy_file throws if the stage copy already holds a file of that
    // name.
    fs::copy_file(E2ePluginPath(), f.program + "/" E2E_PLUGIN_FILE,
                  fs::copy_options::overwrite_existing);
    fs::create_directories(f.program + "/scripts");
    socket = f.root + "/sim.sock";
}

std::string E2eServer::Script(const std::string& name, const std::string& text)
{
    return E2eWriteFile(f.program + "/scripts/" + name, text);
}

// The ISDN adapter with the CAPI simulator as its driver: orva inherits the
// simulator's set-up through the environment, as a demo started by hand would.
static std::string IsdnLineProfile(E2eServer& s)
{
    s.capiSocket = s.f.root + "/capi.sock";
    // Set in this process's environment so that orva, spawned later from environ, inherits it.
    setenv("CAPISIM_SOCKET", s.capiSocket.c_str(), 1);
    if (s.capiConfig.empty())
        unsetenv("CAPISIM_CONFIG");
    else
        setenv("CAPISIM_CONFIG", E2eWriteFile(s.f.root + "/capisim.conf", s.capiConfig + "\n").c_str(), 1);
    // to_string of the double gives, for example, "20.000000".
    setenv("ORVA_CAPI_TIME_SCALE", std::to_string(s.capiTimeScale).c_str(), 1);
    // The adapter log is kept (debug=1); no status window opens on the tester's display.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return "[audio]\ndll=" + s.f.program + "/isdnvoice.oba\n[isdnvoice.oba]\ncapi_library=" + s.f.program +
           "/libcapisim.so\ndebug=1\n";
}

bool E2eServer::Start(const std::vector<E2eRule>& rules, const std::vector<std::string>& args,
                      const std::string& extraProfile)
{
    std::string line = isdn ? IsdnLineProfile(*this)
                            : "[audio]\ndll=" + f.program + "/simaudio.oba\n[simaudio]\ncontrol_socket=" +
                                  socket + "\nring_first_ms=20\nring_repeat_ms=100\nconnections=300\n";
    std::string profile = "[main]\n" + line +
                          "[tts]\npcm_dynamic=" + f.root + "/pcm/dynamic\npcm_static=" + f.root +
                          "/pcm/static\npcm_record=" + f.root + "/pcm/record\n" + extraProfile + "\n" + E2eRulesProfile(rules);
    E2eWriteFile(f.program + "/orva.obp", profile);
    pid = f.Start(args);
    if (pid <= 0)
        return false;
    bool run = false;
    // run is true when any argument is exactly "+r"; it picks which log line marks the server as
    // ready.
    for (const std::string& a : args)
        run |= a == "+r";
    if (!f.WaitLog(run ? "dialog module started" : "-- ORVA server started", 15000))
        return false;
    // The process table is opened in this process so that the server's "/orva" slot can be found
    // and used by Command.
    if (ProcInfoOpen() != 1)
        return false;
    slot = ProcInfoGetSlot("/orva");
    return slot != nullptr;
}

void E2eServer::Destroy()
{
    // WaitExit with 0 polls once; a negative result means orva is still running. It then gets the
    // stop command, 10 s to end, then SIGKILL.
    if (pid > 0 && WaitExit(pid, 0) < 0) {
        if (slot)
            ProcInfoStore(&slot->command, CmdServerStop);
        if (WaitExit(pid, 10000) < 0) {
            kill(pid, SIGKILL);
            WaitExit(pid, 2000);
        }
    }
    if (dialogs.view)
        SharedMemClose(&dialogs);
    ShmUnlink("Global\\" DIALOG_TABLE_SHM_NAME);
    ShmUnlink("Global\\" DIALOG_RULES_SHM_NAME);
    slot = nullptr;
    // f.Destroy comes last: it removes the process table and the folders.
    f.Destroy();
}

static int ConnectUnix(const std::string& path)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating null, so longer paths are refused rather than
    // truncated.
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    strcpy(addr.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string E2eServer::Sim(const std::string& line)
{
    int fd = ConnectUnix(socket);
    if (fd < 0)
        return "";
    std::string out = line + "\n", reply;
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) == (ssize_t)out.size()) {
        char c;
        // The reply is read one byte at a time until a newline or close; the newline is not kept.
        while (recv(fd, &c, 1, 0) == 1 && c != '\n')
            reply += c;
    }
    close(fd);
    return reply;
}

int E2eServer::Call(const std::string& calling, const std::string& called, int kind,
                    const std::string& redirecting)
{
    std::string cmd = "call " + calling + " " + called + " " + std::to_string(kind);
    if (!redirecting.empty())
        cmd += " " + redirecting;
    std::string r = Sim(cmd);
    // For example, "ok 7" gives handle 7; an empty or other reply gives -1.
    return r.compare(0, 3, "ok ") == 0 ? atoi(r.c_str() + 3) : -1;
}

bool E2eServer::SimWait(const std::string& text, unsigned ms)
{
    std::string r = Sim("wait \"" + text + "\" " + std::to_string(ms));
    return r.compare(0, 2, "ok") == 0;
}

uint32_t E2eServer::Command(int code, unsigned ms)
{
    if (!slot)
        return 0;
    // The code is written into the slot's command word, then polled until the server sets the done
    // or failed bit.
    ProcInfoStore(&slot->command, (uint32_t)code);
    uint32_t word = 0;
    E2eWait(
        [&] {
            word = ProcInfoLoad(&slot->command);
            return (word & (CommandDone | CommandFailed)) != 0;
        },
        ms);
    // 0 means no answer came within ms; otherwise the caller gets the full word with its result
    // bits.
    return (word & (CommandDone | CommandFailed)) ? word : 0;
}

const SharedDialogRecord* E2eServer::Dialogs()
{
    // The table is mapped once and stays mapped in dialogs until Destroy.
    if (!dialogs.view &&
        !SharedMemOpen(&dialogs, DIALOG_TABLE_SHM_NAME, sizeof(SharedDialogRecord) * DIALOG_SLOTS))
        return nullptr;
    return (const SharedDialogRecord*)dialogs.view;
}

const SharedDialogRecord* E2eServer::BusyRow()
{
    const SharedDialogRecord* t = Dialogs();
    const SharedDialogRecord* row = nullptr;
    for (int i = 0; t && i < DIALOG_SLOTS; ++i)
        if (__atomic_load_n(&t[i].state, __ATOMIC_RELAXED))
            row = &t[i];
    return row;
}

int E2eServer::BusySlots()
{
    const SharedDialogRecord* t = Dialogs();
    // -1 tells "table not mapped" apart from 0 busy slots.
    if (!t)
        return -1;
    int n = 0;
    for (int i = 0; i < DIALOG_SLOTS; ++i)
        n += __atomic_load_n(&t[i].state, __ATOMIC_RELAXED) != 0;
    return n;
}

std::string E2eServer::Capi(const std::string& line)
{
    // The whole line is one argument: capisimctl sends its arguments joined by blanks.
    std::string exe = f.program + "/capisimctl";
    const char* argv[] = {exe.c_str(), "-s", capiSocket.c_str(), line.c_str(), nullptr};
    int out[2];
    // O_CLOEXEC closes both pipe ends in the child on exec; the dup2 copy on fd 1 is not
    // close-on-exec, so only it survives.
    if (pipe2(out, O_CLOEXEC) != 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t child = -1;
    int rc = posix_spawn(&child, exe.c_str(), &fa, nullptr, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed, or read would never see end-of-file after the child
    // exits.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Nothing is read if the spawn failed.
    while (rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    close(out[0]);
    if (rc == 0)
        WaitExit(child, 5000);
    // Trailing newlines are stripped, so the result ends with the last text of the output.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

int E2eServer::CapiOffer(const std::string& args)
{
    std::string r = Capi("call " + args);
    // rfind at 0 tests for the prefix: "OK call 5" gives 5, anything else -1.
    return r.rfind("OK call ", 0) == 0 ? atoi(r.c_str() + 8) : -1;
}

std::string E2eServer::CapiField(int call, const std::string& key)
{
    std::string line = Capi("call? " + std::to_string(call));
    // The leading blank makes the match start at a whole key: " p=" cannot match inside " rx_p=".
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    // This skips the blank, the key and '='. With key "p" in "... p=3 ended=0" the result is "3";
    // with no blank or newline after the value, it runs to the end of the line.
    at += key.size() + 2;
    return line.substr(at, line.find_first_of(" \n", at) - at);
}

void E2eMwtpCreate(E2eServer* s)
{
    s->Create(false);
    // The plug-in is renamed after Create, so that Start's stage copy then holds copyout.obd
    // instead.
    std::filesystem::rename(s->f.program + "/" E2E_PLUGIN_FILE, s->f.program + "/copyout.obd");
    // Set before Start, so the spawned orva inherits it.
    setenv("ORVA_MWTP_TIME_SCALE", "100", 1);
}

void E2eMwtpDestroy(E2eServer* s)
{
    s->Destroy();
    unsetenv("ORVA_MWTP_TIME_SCALE");
}

E2eRule E2eMwtpJobRule(E2eServer* s, std::string* script)
{
    E2eRule rule;
    rule.flags = DLGF_ACTIVE | DLGF_INCOMING | DLGF_BYNAME;
    // The same script path goes both to the rule's resource and to the caller.
    rule.resource = *script = s->Script("job.txt", "jobstatus 200\n");
    return rule;
}
