// The console's mail test. It sends through the same dialogue as the spooler, but at
// once and in the console's own process, so it has its own TLS context and flags.
#include "mailtest.h"

#include "log.h"
#include "mailmsg.h"
#include "mailstate.h"
#include "net/netsocket.h"
#include "profile.h"
#include "smtpclient.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the [smtp] from, mailer and outpath settings, warning on blanks and reporting a missing
// or non-directory folder, then marks the spooler running, sets its folder and queues one
// plain-text mail with MailSend. That spool file is then sent directly by Try, and a failure tied
// to TLS leads to a second try with TLS switched off through SmtpTlsOffSet. Every outcome goes to
// the callbacks copied from g_ui, the spool file is deleted after the tries, and the running flag
// is restored.
const char kTitle[] = "E-Mail-Test";

// Fallback sink: the kind becomes an "error: " or "warning: " prefix on the log line, and the info
// kind gets no prefix.
void LogMessage(void*, int kind, const char* title, const char* text)
{
    LogPrintf("%s%s: %s", kind == MAILTEST_ERROR ? "error: " : kind == MAILTEST_WARNING ? "warning: " : "",
              title, text);
}

// The log fallback has no wait window: opening yields a null handle and closing does nothing.
void* NoWaitOpen(void*, const char*, const char*) { return nullptr; }
void NoWaitClose(void*) {}

const MailTestUi kLogUi = {LogMessage, NoWaitOpen, NoWaitClose};
std::mutex g_uiLock;
// MailTest copies these callbacks under g_uiLock, so a MailTestSetUi call during a test does not
// change the running test's callbacks.
MailTestUi g_ui = kLogUi;

// For example, "  a@b\r\n" gives "a@b"; NULL or an all-blank string gives an empty string.
std::string Trim(const char* s)
{
    std::string t = s ? s : "";
    size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

// Close reaches waitClose only while open is set, so the several Close calls on each path of
// MailTest close the window just once.
struct Wait {
    const MailTestUi& ui;
    void* handle = nullptr;
    bool open = false;
    void Close()
    {
        if (open) ui.waitClose(handle);
        open = false;
    }
};

// One try: connect and run the dialogue; the result code.
int Try(const char* mailer, SSL_CTX* ctx, const std::string& envelope, const char* path, bool* connected)
{
    // SmtpConnectRelay fills host and port; a negative socket reports SMTP_CONNECT with *connected
    // false, so the caller can tell a failed connection from a failed dialogue.
    char host[256];
    int port = 0;
    int s = SmtpConnectRelay(mailer, host, sizeof host, &port);
    *connected = s >= 0;
    if (s < 0) return SMTP_CONNECT;
    int secure = 0;
    // The envelope is passed as both sender and recipient, so the test mail goes back to its own
    // sender.
    return SmtpSession(s, ctx, host, envelope.c_str(), envelope.c_str(), path, 1, &secure);
}

} // namespace

void MailTestSetUi(const MailTestUi* ui)
{
    std::lock_guard<std::mutex> lock(g_uiLock);
    g_ui = ui ? *ui : kLogUi;
}

int MailTest(void* owner)
{
    MailTestUi ui;
    {
        std::lock_guard<std::mutex> lock(g_uiLock);
        ui = g_ui;
    }
    char buf[256];
    std::string from = Trim(ProfileGetString("smtp", "from", buf, sizeof buf));
    if (from.empty()) {
        ui.message(owner, MAILTEST_WARNING, kTitle, "Bitte geben Sie eine Absendeadresse an.");
        return 0;
    }
    char mailer[256];
    ProfileGetString("smtp", "mailer", mailer, sizeof mailer);
    if (Trim(mailer).empty()) {
        ui.message(owner, MAILTEST_WARNING, kTitle, "Bitte geben Sie eine Servernamen an.");
        return 0;
    }
    if (!NetInit()) {
        ui.message(owner, MAILTEST_ERROR, kTitle, "Das Netzwerk-Modul konnte nicht initialisiert werden.");
        return 0;
    }
    char folder[260];
    ProfileGetPath("smtp", "outpath", folder, sizeof folder);
    if (!folder[0]) {
        ui.message(owner, MAILTEST_ERROR, kTitle, "Das Ausgangsverzeichnis ist nicht konfiguriert.");
        return 0;
    }
    struct stat st;
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ui.message(owner, MAILTEST_ERROR, kTitle, "Das Ausgangsverzeichnis existiert nicht.");
        return 0;
    }

    // The previous running flag is saved here and put back once the test ends.
    int wasRunning = MailSpoolRunning();
    MailSpoolSetRunning(1);
    MailSpoolSetFolder(folder);
    SSL_CTX* ctx = SmtpClientTlsInit();
    Wait wait{ui};
    wait.handle = ui.waitOpen(owner, "Teste E-Mail-Konfiguration",
                              "Bitte warten Sie während eine Test-E-Mail verschickt wird um die "
                              "Mailkonfiguration zu testen.");
    wait.open = true;

    char path[512] = "";
    MailMessage* mail = MailCreate(nullptr, from.c_str(), "ORVABOX E-Mail-Test");
    MailAddPart(mail, 0, "text/plain", "ORVABOX E-Mail-Test", 0);
    // When queuing fails, no try is made, no result box is shown and path stays empty, so nothing
    // is unlinked.
    int queued = MailSend(mail, path, sizeof path);
    MailFree(mail);

    // The envelope is the address itself, from its "<" on when a name comes first.
    size_t lt = from.find('<', 1);
    std::string envelope = lt == std::string::npos ? from : from.substr(lt);

    if (queued) {
        // The first try has TLS allowed; SmtpTlsOff afterwards shows whether the session dropped
        // TLS.
        SmtpTlsOffSet(0);
        bool connected = false;
        int first = Try(mailer, ctx, envelope, path, &connected);
        if (!connected) {
            wait.Close();
            ui.message(owner, MAILTEST_ERROR, kTitle, "Es konnte keine Verbindung zum Server hergestellt werden.");
        } else if (first == SMTP_OK) {
            wait.Close();
            std::string text = "Eine E-Mail wurde erfolgreich versandt an\n" + from;
            if (SmtpTlsOff())
                text += "\nEine gesicherte Verbindung zum Mailserver konnte jedoch nicht hergestellt werden.";
            ui.message(owner, MAILTEST_INFO, kTitle, text.c_str());
        } else if (first == SMTP_TLS || SmtpTlsOff()) {
            SmtpTlsOffSet(1);
            int second = Try(mailer, ctx, envelope, path, &connected);
            wait.Close();
            if (!connected) {
                ui.message(owner, MAILTEST_ERROR, kTitle, "Es konnte keine Verbindung zum Server hergestellt werden.");
            } else if (second == SMTP_OK) {
                std::string text = "Eine E-Mail wurde erfolgreich versandt an\n" + from +
                                   "\nEine gesicherte Verbindung zum Mailserver konnte jedoch nicht hergestellt werden.";
                ui.message(owner, MAILTEST_INFO, kTitle, text.c_str());
            } else {
                std::string text = std::string("Der Versand der E-Mail ist fehlgeschlagen:\n\n") + "Versuch 1: " +
                                   SmtpResultText(first) + "\n" + "Versuch 2: " + SmtpResultText(second) +
                                   "\n\n" + "Bitte überprüfen Sie die Konfiguration.";
                ui.message(owner, MAILTEST_ERROR, kTitle, text.c_str());
            }
        } else {
            wait.Close();
            std::string text = std::string("Der Versand der E-Mail ist fehlgeschlagen:\n\n ") + SmtpResultText(first) +
                               "\n\nBitte überprüfen Sie die Konfiguration.";
            ui.message(owner, MAILTEST_ERROR, kTitle, text.c_str());
        }
        // The spool file is deleted after the tries, whatever their result.
        unlink(path);
    }
    if (ctx) SSL_CTX_free(ctx);
    MailSpoolSetRunning(wasRunning);
    wait.Close();
    return 0;
}
