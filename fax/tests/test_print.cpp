// Printing through a private CUPS server started by the test: a raw queue whose
// device is a socket this test listens on, so what reaches the "printer" can be
// compared byte for byte with the document we made.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fax.h"
#include "helper_fax.h"
#include "helper_ink.h"
#include "print.h"
#include "profile.h"
#include "sff.h"
#include "tiffpng.h"

// Passed to posix_spawn so cupsd inherits this process's environment.
extern char** environ;

namespace {

// The printer's side: every connection's bytes, in order of arrival.
struct DeviceSocket {
    // Bound to loopback only; the port is chosen by the kernel and read back into port.
    int listener = -1;
    int port = 0;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable arrived;
    // One entry per accepted connection, appended under mutex by the reader thread.
    std::vector<std::vector<uint8_t>> jobs;

    bool Start()
    {
        // Port 0 from the zeroed address asks the kernel for any free port; getsockname then
        // reports which one, for the lpadmin device URI.
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(listener, (sockaddr*)&a, sizeof(a)) || listen(listener, 4) ||
            getsockname(listener, (sockaddr*)&a, &len))
            return false;
        port = ntohs(a.sin_port);
        // Each connection is read until the sender closes it, so one entry holds one whole job;
        // the loop ends only when accept fails, which Stop brings about.
        thread = std::thread([this] {
            for (;;) {
                int c = accept(listener, nullptr, nullptr);
                if (c < 0)
                    return;
                std::vector<uint8_t> data;
                uint8_t buf[65536];
                ssize_t n;
                while ((n = read(c, buf, sizeof(buf))) > 0)
                    data.insert(data.end(), buf, buf + n);
                close(c);
                std::lock_guard<std::mutex> lock(mutex);
                jobs.push_back(std::move(data));
                arrived.notify_all();
            }
        });
        return true;
    }

    // The next job's bytes, waiting at most 30 s.
    bool Next(size_t index, std::vector<uint8_t>* out)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return jobs.size() > index; }))
            return false;
        *out = jobs[index];
        return true;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return jobs.size();
    }

    // shutdown makes the blocked accept fail so the thread returns; joining first would wait
    // forever.
    void Stop()
    {
        if (listener >= 0) {
            shutdown(listener, SHUT_RDWR);
            close(listener);
        }
        if (thread.joinable())
            thread.join();
    }
};

// Suite-wide state: the server folder, the cupsd process, the fake printer and the first setup
// failure, which stays empty when all is ready.
std::string cupsDir;
pid_t cupsPid = 0;
DeviceSocket device;
std::string setupError;

// Up to 200 connection tries 50 ms apart, about 10 s, before giving up on cupsd.
bool WaitForSocket(const std::string& path)
{
    for (int i = 0; i < 200; i++) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        bool ok = connect(s, (sockaddr*)&a, sizeof(a)) == 0;
        close(s);
        if (ok)
            return true;
        usleep(50000);
    }
    return false;
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// A cupsd of our own in the foreground: its own configuration, spool and state
// folders, listening only on a unix socket inside its folder.
void StartCups()
{
    // Any failure below leaves setupError set and returns; SetUp then fails each test with that
    // reason.
    if (access("/usr/sbin/cupsd", X_OK) != 0) {
        setupError = "cupsd is not installed (package cups-daemon)";
        return;
    }
    // the backend runs as the print system's user: it must reach the spool folder
    char tmpl[] = "/tmp/orvacups-XXXXXX";
    if (!mkdtemp(tmpl)) {
        setupError = "mkdtemp failed";
        return;
    }
    cupsDir = tmpl;
    chmod(cupsDir.c_str(), 0755);
    for (const char* sub : {"etc", "spool", "spool/tmp", "cache", "log", "state"})
        std::filesystem::create_directories(cupsDir + "/" + sub);
    const std::string sock = cupsDir + "/cups.sock";
    // The server listens only on the unix socket in its own folder, with browsing, web interface
    // and authentication off so lpadmin needs no credentials.
    WriteFile(cupsDir + "/etc/cupsd.conf",
              "Listen " + sock +
                  "\nBrowsing No\nWebInterface No\nDefaultAuthType None\nLogLevel info\n"
                  "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    WriteFile(cupsDir + "/etc/cups-files.conf",
              "ServerRoot " + cupsDir + "/etc\nRequestRoot " + cupsDir + "/spool\nTempDir " + cupsDir +
                  "/spool/tmp\nCacheDir " + cupsDir + "/cache\nStateDir " + cupsDir + "/state\nErrorLog " +
                  cupsDir + "/log/error_log\nAccessLog " + cupsDir + "/log/access_log\nPageLog " + cupsDir +
                  "/log/page_log\nFileDevice No\nSandboxing Relaxed\n");
    const std::string conf = cupsDir + "/etc/cupsd.conf", files = cupsDir + "/etc/cups-files.conf";
    // -f keeps cupsd in the foreground, so cupsPid is cupsd itself and StopCups can signal and
    // reap it; -c and -s name the two files written above.
    const char* argv[] = {"cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout goes to log/stdout and stderr is duplicated onto it, keeping start-up messages with
    // the server's logs.
    posix_spawn_file_actions_addopen(&actions, 1, (cupsDir + "/log/stdout").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&cupsPid, "/usr/sbin/cupsd", &actions, nullptr, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        setupError = "cupsd could not be started";
        cupsPid = 0;
        return;
    }
    if (!WaitForSocket(sock)) {
        setupError = "cupsd did not come up; see " + cupsDir + "/log";
        return;
    }
    // Set before lpadmin and every print call so libcups in this process and the commands it runs
    // talk to the private server.
    setenv("CUPS_SERVER", sock.c_str(), 1);
    // The device must be listening before lpadmin, which needs its port.
    if (!device.Start()) {
        setupError = "device socket";
        return;
    }
    int status = 0;
    // -E enables the queue and -m raw sends jobs to the socket without filters, so the bytes can
    // be compared with the built document.
    std::string out = RunCommand("lpadmin -p rawq -E -v socket://127.0.0.1:" + std::to_string(device.port) + " -m raw",
                                 &status);
    if (status != 0)
        setupError = "lpadmin failed: " + out;
}

// SIGTERM then waitpid reaps cupsd before the device socket closes; ORVA_TEST_KEEP keeps the
// folder and its logs.
void StopCups()
{
    if (cupsPid > 0) {
        kill(cupsPid, SIGTERM);
        int status = 0;
        waitpid(cupsPid, &status, 0);
        cupsPid = 0;
    }
    device.Stop();
    if (!cupsDir.empty() && !getenv("ORVA_TEST_KEEP")) {
        std::error_code ec;
        std::filesystem::remove_all(cupsDir, ec);
    }
}

class Print : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The profile file is set before any test writes printmode into it.
        ProfileSetFileName((TestDir() + "orva.obp").c_str());
        StartCups();
    }
    static void TearDownTestSuite() { StopCups(); }
    void SetUp() override { ASSERT_EQ("", setupError); }
};

// Black-and-white pages differing by the last MakeBwPage argument, 7 + i, so the pages differ.
std::vector<PageBitmap> SamplePages(int count)
{
    std::vector<PageBitmap> pages(count);
    for (int i = 0; i < count; i++)
        MakeBwPage(&pages[i], 1728, 2200, 7 + i);
    return pages;
}

void FreeAll(std::vector<PageBitmap>& pages)
{
    for (auto& p : pages)
        BmpFree(&p);
}

// Builds the document for queue rawq's media in the given mode, which a raw job must reproduce
// exactly; the returned buffer is freed here after copying.
std::vector<uint8_t> Expected(const PageBitmap* pages, int count, int printmode)
{
    PrintMedia media;
    PrintGetMedia("rawq", &media);
    size_t n = 0;
    uint8_t* doc = PrintPdfBuild(pages, count, &media, printmode, &n);
    std::vector<uint8_t> out(doc, doc + n);
    free(doc);
    return out;
}

// Writes check.pdf, returns -1 if qpdf finds errors or pdfinfo prints no page count; info keeps
// the last output for failure messages. Later steps render the check.pdf left here.
int PdfPages(const std::vector<uint8_t>& pdf, std::string* info)
{
    std::string path = TestDir() + "check.pdf";
    WriteBytes(path, pdf);
    int rc = -1;
    *info = RunCommand("qpdf --check '" + path + "'", &rc);
    if (rc != 0)
        return -1;
    *info = RunCommand("pdfinfo '" + path + "'", &rc);
    size_t at = info->find("Pages:");
    return at == std::string::npos ? -1 : atoi(info->c_str() + at + 6);
}

}  // namespace

TEST(PrintLayoutTest, ScaleAndOffsetByPrintmode)
{
    // Media units are hundredths of a millimetre (21000 is 210 mm), so one unit is 72/2540 pt.
    const double pt = 72.0 / 2540.0;
    // A4 with margins of 5, 4, 3 and 2 mm (left, right, top, bottom)
    PrintMedia media{21000, 29700, 500, 400, 300, 200};
    struct Case {
        int printmode;
        double scale, x, y;
    } cases[] = {
        {1, 21000 * pt / 1728, 0, 300 * pt},          // the paper's whole width from its edge
        {0, 20100 * pt / 1728, 500 * pt, 300 * pt},   // the printable width from the margin
        {2, 20100 * pt / 1728, 500 * pt, 300 * pt},   // any other mode as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printmode);
        PrintPlacement at;
        PrintLayout(&media, c.printmode, 1728, &at);
        EXPECT_DOUBLE_EQ(c.scale, at.scale);
        EXPECT_DOUBLE_EQ(c.x, at.x);
        EXPECT_DOUBLE_EQ(c.y, at.y);
    }
    // physical width 4960 px with a left offset of 100 px: scaled by 4960 / 1728 and
    // moved 100 px to the left of where printable-area printing would put it
    PrintMedia px{4960, 7016, 100, 100, 100, 100};
    PrintPlacement full, printable;
    PrintLayout(&px, 1, 1728, &full);
    PrintLayout(&px, 0, 1728, &printable);
    EXPECT_DOUBLE_EQ(4960.0 / 1728 * pt, full.scale);
    // The full-width placement lies left of the printable one by exactly the left margin.
    EXPECT_DOUBLE_EQ(100 * pt, printable.x - full.x);
}

TEST(PrintDocument, PagesLandWhereTheLayoutSays)
{
    // three pages of different kinds; a black bar across the top of the first
    PageBitmap pages[3];
    BmpInit(&pages[0], 1728, 1100, BMP_WHITE);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 1728; x++)
            BmpSetPixel(&pages[0], x, y, BMP_BLACK);
    BmpInit(&pages[1], 1728, 2200, 0xFF808080);
    BmpInit(&pages[2], 1000, 1000, 0xFF2040C0);
    // Printable width 19000 units, 190 mm, about 538.6 pt.
    PrintMedia media{21000, 29700, 1000, 1000, 2000, 500};  // margins of 10, 10, 20 and 5 mm
    size_t n = 0;
    uint8_t* doc = PrintPdfBuild(pages, 3, &media, 0, &n);
    ASSERT_TRUE(doc);
    std::vector<uint8_t> pdf(doc, doc + n);
    free(doc);
    std::string info;
    ASSERT_EQ(3, PdfPages(pdf, &info)) << info;
    size_t size = info.find("Page size:");
    ASSERT_NE(std::string::npos, size) << info;
    double w = 0, h = 0;
    ASSERT_EQ(2, sscanf(info.c_str() + size, "Page size: %lf x %lf", &w, &h)) << info;
    EXPECT_NEAR(595.28, w, 0.01);
    EXPECT_NEAR(841.89, h, 0.01);

    // rendered at 72 dpi one pixel is one point: the bar spans the printable width
    // (10 mm = 28.3 pt margins) from the top margin (20 mm = 56.7 pt) down
    std::string dir = TestSubDir("render");
    int rc = -1;
    // Only the first page is rendered, so the bar is the one ink run expected.
    std::string out = RunCommand("pdftoppm -r 72 -f 1 -l 1 -png '" + TestDir() + "check.pdf' '" + dir + "p'", &rc);
    ASSERT_EQ(0, rc) << out;
    PageBitmap* page = nullptr;
    ASSERT_EQ(1, PngReadImage(&page, (dir + "p-1.png").c_str()));
    std::vector<InkRun> runs = InkRuns(page, 0, page->width - 1, 0, page->height - 1);
    ASSERT_EQ(1u, runs.size());
    EXPECT_NEAR(28.3, runs[0].x0, 1.5);
    EXPECT_NEAR(595.3 - 28.3, runs[0].x1 + 1, 1.5);
    EXPECT_NEAR(56.7, runs[0].top, 1.5);
    // 100 pixel rows times about 538.6 / 1728 pt a pixel is about 31.2 pt of bar; bottom and x1
    // are the last inked row and column, hence the + 1.
    EXPECT_NEAR(56.7 + 100 * (595.3 - 56.7) / 1728, runs[0].bottom + 1, 1.5);
    BmpDelete(page);
    for (auto& p : pages)
        BmpFree(&p);

    // No pages and a zero count both build no document.
    EXPECT_EQ(nullptr, PrintPdfBuild(nullptr, 1, &media, 0, &n));
    EXPECT_EQ(nullptr, PrintPdfBuild(pages, 0, &media, 0, &n));
}

TEST_F(Print, JobArrivesByteIdenticalToOurDocument)
{
    // The profile's printmode is written to match the mode the expected document is built with.
    for (int printmode : {1, 0}) {
        SCOPED_TRACE(printmode);
        ASSERT_EQ(1, ProfileWriteInt(nullptr, "printmode", printmode));
        std::vector<PageBitmap> pages = SamplePages(2);
        // Taken before printing so Next waits for this job, not an earlier one.
        const size_t before = device.Count();
        ASSERT_EQ(1, PrintPages(pages.data(), 2, "rawq", printmode ? "Fax" : nullptr));
        std::vector<uint8_t> got;
        ASSERT_TRUE(device.Next(before, &got)) << "no job reached the device";
        std::vector<uint8_t> want = Expected(pages.data(), 2, printmode);
        EXPECT_EQ(want.size(), got.size());
        EXPECT_TRUE(want == got) << "the printer received other bytes than the document";
        std::string info;
        EXPECT_EQ(2, PdfPages(got, &info)) << info;
        FreeAll(pages);
    }
}

TEST_F(Print, UnknownPrinterOrNoPagesPrintNothing)
{
    std::vector<PageBitmap> pages = SamplePages(1);
    size_t mark = LogMark();
    EXPECT_EQ(0, PrintPages(pages.data(), 1, "no_such_queue", "Fax"));
    // The unknown queue fails at creating the printing context and logs it; null pages and a null
    // or empty name return 0.
    EXPECT_TRUE(LogSince(mark, "print error: CreateDC():")) << LogText(mark);
    EXPECT_EQ(0, PrintPages(nullptr, 1, "rawq", "Fax"));
    EXPECT_EQ(0, PrintPages(pages.data(), 1, nullptr, "Fax"));
    EXPECT_EQ(0, PrintPages(pages.data(), 1, "", "Fax"));
    // a name is a destination name, never more: shell characters find no printer
    EXPECT_EQ(0, PrintPages(pages.data(), 1, "rawq; touch /tmp/x", "Fax"));

    uint32_t error = 0;
    // An existing queue reports success with error 0; an unknown one returns 0 with a nonzero
    // error.
    EXPECT_EQ(1, PrintCheckPrinter("rawq", &error));
    EXPECT_EQ(0u, error);
    EXPECT_EQ(0, PrintCheckPrinter("no_such_queue", &error));
    EXPECT_NE(0u, error);
    FreeAll(pages);
}

TEST_F(Print, FaxPrintTakesTheSlotsSffData)
{
    FaxInit();
    ASSERT_EQ(1, ProfileWriteInt(nullptr, "printmode", 0));
    const size_t jobsBefore = device.Count();
    // 256 and -1 are rejected as slot numbers, 200 as a slot not allocated.
    EXPECT_EQ(0, FaxPrint(256, "rawq", "Fax"));
    EXPECT_EQ(0, FaxPrint(-1, "rawq", "Fax"));
    EXPECT_EQ(0, FaxPrint(200, "rawq", "Fax"));  // not in use

    int slot = FaxAlloc();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(0, FaxPrint(slot, "rawq", "Fax"));  // no data yet
    // a valid SFF header without pages starts no job
    size_t n = 0;
    PageBitmap none;
    BmpInit(&none, 1728, 10, BMP_WHITE);
    uint8_t* header = SffEncode(&none, 1, &n);
    ASSERT_TRUE(header);
    ASSERT_GE(n, 20u);
    // Only the first 20 bytes, the SFF document header, go into the slot, so it holds a document
    // without pages.
    ASSERT_TRUE(FaxAppend(slot, header, 20));  // the 20-byte document header only
    free(header);
    BmpFree(&none);
    EXPECT_EQ(0, FaxPrint(slot, "rawq", "Fax"));
    FaxFree(slot);

    // a received two-page fax is printed whole
    std::vector<PageBitmap> pages = SamplePages(2);
    uint8_t* sff = SffEncode(pages.data(), 2, &n);
    FreeAll(pages);
    slot = FaxAlloc();
    ASSERT_TRUE(FaxAppend(slot, sff, n));
    free(sff);
    // Gives any job from the failed calls time to reach the device before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(jobsBefore, device.Count());  // none of the failures above reached the printer
    ASSERT_EQ(1, FaxPrint(slot, "rawq", "Fax"));
    std::vector<uint8_t> got;
    ASSERT_TRUE(device.Next(jobsBefore, &got));
    PageBitmap* decoded = nullptr;
    const FaxBufferSlot* s = FaxSlotGet(slot);
    // The expected document is rebuilt from the slot's own SFF data in mode 0, the mode written to
    // the profile above.
    ASSERT_EQ(2, SffDecodePages(&decoded, s->data, s->used));
    EXPECT_TRUE(Expected(decoded, 2, 0) == got);
    BmpFreePages(decoded, 2);
    FaxFree(slot);
}
