// bench_smtpd: the SMTP server in this process with a stand-in dialog engine (it takes
// every job and queues it at once, status 210), driven over loopback by Python smtplib
// senders, each mail one connection with AUTH PLAIN and a TIFF attachment. Prints mails
// accepted per second from 1 and 50 concurrent senders, next to the same senders
// against aiosmtpd accepting every mail, and the ratio. A second round sends a
// one-page fax (1728 x 2200, Group 4) that the stand-in queues as the fax plug-in
// does: converted to the .pdf, .tif and .png copies the queue keeps. Never fails
// on timing.
//   bench_smtpd --real: the same rounds against the server of a staged demo folder
// (bench/realstage.sh: the demo's profile, rules and data source, an account "bench"
// for the senders, the fax queue's rule off), so each mail takes the real road: the
// SMTP server, the mail-to-fax step, the fax plug-in's login against the data source,
// the conversion and the queue row. The server runs pinned with taskset to
// BENCH_SERVER_CPUS and the senders to BENCH_CLIENT_CPUS (default all but the last two
// cores, and the last two; "all" leaves a process unpinned); aiosmtpd gets the
// server's cores.
#include "audioadapter.h"
#include "fax.h"
#include "tiffpng.h"
#include "mwtp/mwtp_util.h"
#include "profile.h"
#include "smtpd.h"
#include "../benchcpus.h"
#include "../benchports.h"
#include "../benchreal.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Set for the fax round: where the stand-in queues the jobs' documents.
std::string queueFolder;
std::atomic<int> queued{0};

// The stand-in dialog's work on a job: for the fax round, the queueing plug-in's
// conversion of the document.
void RunJob(MwtpJob* job)
{
    int status = 210;
    if (!queueFolder.empty()) {
        const std::string stem = queueFolder + "/job" + std::to_string(queued++);
        int pages = 0;
        int written = FaxConvert(job->body, job->bodyLength, (stem + ".pdf").c_str(),
                                 FAXCONV_PDF | FAXCONV_TIFF | FAXCONV_PNG, &pages);
        if (written != (FAXCONV_PDF | FAXCONV_TIFF | FAXCONV_PNG))
            status = 400;
        for (const char* ext : {".pdf", ".tif", ".png"})
            unlink((stem + ext).c_str());
    }
    MwtpJobPasswordAccepted(job);  // as a plug-in that took the login
    MwtpJobSetStatus(job, status);
    MwtpJobRelease(job);  // the "dialog" is done with it
}

int32_t Engine(int32_t, int32_t code, int32_t, int32_t, void* data)
{
    if (code == AUDIOCB_RING)
        return SPEECH_NETJOB;
    if (code == AUDIOCB_MWTP_DATA) {
        MwtpJob* job = (MwtpJob*)data;
        // Like the engine, the job runs on a dialog thread of its own: the callback
        // only hands it over.
        if (queueFolder.empty())
            RunJob(job);
        else
            std::thread(RunJob, job).detach();
    }
    return 0;
}

int FreePort()
{
    return BenchPort();
}

std::string Python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

const std::string kClient = " " ORVA_SOURCE_DIR "/mail/tests/smtpclient.py";

// "taskset -c CPUS " before a command, nothing for "all".
std::string Pin(const std::string& cpus)
{
    return cpus == "all" ? "" : "taskset -c " + cpus + " ";
}
// The senders' cores, and the senders: for the staged server (--real) each mail needs
// a Message-ID of its own, or the server takes the mails for one repeated job.
std::string g_clientCpus = "all";
std::string g_senders = kClient + " bench";

// Processor time of this process (the server) so far.
double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Mails per second; 0 when the run failed.
double Rate(int port, int mails, int senders, const std::string& tiff)
{
    std::string cmd = Pin(g_clientCpus) + Python() + g_senders + " " + std::to_string(port) + " " +
                      std::to_string(mails) + " " + std::to_string(senders) + " " + tiff;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return 0;
    int done = 0;
    double seconds = 0;
    int n = fscanf(p, "%d %lf", &done, &seconds);
    pclose(p);
    return n == 2 && seconds > 0 ? done / seconds : 0;
}

} // namespace

int main(int argc, char** argv)
{
    bool real = argc > 1 && strcmp(argv[1], "--real") == 0;
    if (argc > 1 && !real) {
        fprintf(stderr, "usage: bench_smtpd [--real]\n");
        return 2;
    }
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::string serverCpus = "all";
    if (real) {
        serverCpus = cores >= 4 ? "0-" + std::to_string(cores - 3) : "all";
        g_clientCpus = cores >= 4 ? std::to_string(cores - 2) + "-" + std::to_string(cores - 1) : "all";
        if (getenv("BENCH_SERVER_CPUS"))
            serverCpus = getenv("BENCH_SERVER_CPUS");
        if (getenv("BENCH_CLIENT_CPUS"))
            g_clientCpus = getenv("BENCH_CLIENT_CPUS");
        cpu_set_t set;
        if ((serverCpus != "all" && !BenchParseCpus(serverCpus, &set)) ||
            (g_clientCpus != "all" && !BenchParseCpus(g_clientCpus, &set))) {
            fprintf(stderr, "bench_smtpd: BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS take lists like 0-5 or 6,7, or all\n");
            return 1;
        }
    }
    std::string root = std::string(ORVA_BINARY_DIR) + "/benchtmp/smtpd-" + std::to_string(getpid());
    fs::create_directories(root + "/data");
    setenv("ORVA_APPDATA", (root + "/data").c_str(), 1);
    setenv("TMPDIR", (root + "/").c_str(), 1);  // the conversions' temporary files
    setenv("ORVA_SHM_PREFIX", ("orvabench_smtpd_" + std::to_string(getpid()) + "_").c_str(), 1);
    int port = FreePort();
    std::ofstream(root + "/orva.obp") << "[smtpd]\nonline=yes\nport=" << port << "\n";
    ProfileSetFileName((root + "/orva.obp").c_str());
    SmtpdLogSetPath((root + "/smtp_server.log").c_str());
    std::string tiff = root + "/page.tif";
    if (system((Python() + kClient + " tiff " + tiff).c_str()) != 0) {
        fprintf(stderr, "bench_smtpd: python3 is needed\n");
        return 1;
    }
    BenchReal server;
    if (real) {
        // The senders log in as "bench" with "secret"; the server keeps only the digest,
        // which the fax plug-in compares with the account's password.
        if (!BenchRealStart(&server, "smtpd", serverCpus, &BenchReal::smtpd,
                            "INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, "
                            "allow_special, allow_abroad) VALUES ('bench', 'Bench', 'bench', 'secret', 'yes', '', '', '');",
                            true)) {
            BenchRealStop(&server, true);
            return 1;
        }
        port = server.smtpd;
        g_senders = " " ORVA_SOURCE_DIR "/bench/smtpd/senders.py";
    } else {
        SmtpdSetInfoCallback(Engine);
        if (!SmtpdStart()) {
            fprintf(stderr, "bench_smtpd: the server did not start\n");
            return 1;
        }
    }

    // The reference server runs in its own process until its standard input closes.
    int peerPort = FreePort();
    FILE* peer = popen((Pin(serverCpus) + Python() + kClient + " sink " + std::to_string(peerPort) + " >/dev/null 2>&1").c_str(), "w");
    // Waits for it to listen; a missing one shows as "n/a".
    for (int i = 0; i < 200 && !BenchRealListening(peerPort); ++i)
        usleep(50 * 1000);

    // A fax page as a fax program attaches it: lines of black strokes, Group 4.
    std::string fax = root + "/fax.tif";
    {
        PageBitmap page;
        BmpInit(&page, 1728, 2200, BMP_WHITE);
        for (int line = 0; line < 50; line++)
            for (int x = 140; x < 1560; x += 17)
                for (int y = 160 + line * 38; y < 160 + line * 38 + 22; y++)
                    if ((x * 7 + line * 3) % 11 > 2)
                        for (int px = x + (y % 5 ? 1 : 4); px < x + 4 + (x + y) % 9; px++)
                            BmpSetPixel(&page, px, y, BMP_BLACK);
        TiffWritePages(fax.c_str(), &page, 1);
        BmpFree(&page);
    }

    if (real) {
        printf("SMTP server of the staged demo folder (orva on cores %s, senders on cores %s, aiosmtpd on the "
               "server's cores), loopback; each mail: connect, EHLO, AUTH, MAIL, RCPT, DATA with a TIFF, QUIT, "
               "and the fax plug-in queues it\n",
               serverCpus.c_str(), g_clientCpus.c_str());
    } else {
        printf("SMTP server, in-process, stand-in dialogs, loopback; each mail: connect, EHLO, AUTH, "
               "MAIL, RCPT, DATA with a TIFF, QUIT\n");
    }
    int queuedRows = 0;
    for (int round = 0; round < 2; round++) {
        if (round == 1 && real) {
            printf("one-page fax (1728 x 2200), queued by the fax plug-in (converted to .pdf, .tif, .png):\n");
        } else if (round == 1) {
            queueFolder = root + "/queue";
            fs::create_directories(queueFolder);
            printf("one-page fax (1728 x 2200), queued by the stand-in as the fax plug-in does "
                   "(converted to .pdf, .tif, .png):\n");
        }
        const std::string& attach = round == 0 ? tiff : fax;
        for (int senders : {1, 50}) {
            int mails = senders == 1 ? 200 : 1000;
            const double cpu = real ? BenchRealCpuSeconds(server) : CpuSeconds();
            double ours = Rate(port, mails, senders, attach);
            const double cpuPerMail = ((real ? BenchRealCpuSeconds(server) : CpuSeconds()) - cpu) / mails * 1000;
            // The mails the fax plug-in really queued, as its queue table shows them.
            std::string queuedNow;
            if (real) {
                int rows = atoi(BenchRealSql(server, "SELECT COUNT(*) FROM outtray").c_str());
                queuedNow = std::to_string(rows - queuedRows) + " of " + std::to_string(mails) + " queued; ";
                queuedRows = rows;
            }
            double ref = Rate(peerPort, mails, senders, attach);
            printf("  %2d concurrent smtplib sender%s: %.0f mails/s accepted, %s%.2f ms of server CPU a mail (aiosmtpd: ",
                   senders, senders == 1 ? " " : "s", ours, queuedNow.c_str(), cpuPerMail);
            if (ref > 0)
                printf("%.0f mails/s; ratio %.2f)\n", ref, ours / ref);
            else
                printf("n/a)\n");
        }
    }
    if (peer)
        pclose(peer);
    if (real) {
        BenchRealStop(&server);
    } else {
        SmtpdStop();
        // Connections end on their own once their clients are gone.
        for (int i = 0; i < 500 && SmtpdSessionCount() > 0; ++i)
            usleep(10000);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
