// Configuration pages driven through GTK: the profile keys each control writes, and the stop
// and start commands a fake server answers when a changed page is hidden.
#include "configpanel.h"
#include "paneltest.h"

#include "moduleconfig.h"
#include "modules.h"
#include "net/netsocket.h"
#include "profile.h"
#include "proctable.h"
#include "testenv.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// The fixture's stand-in server, bound as the console's server slot; Codes() gives the
// command words received since the last call.
class FakeServer {
public:
    FakeServer()
    {
        ServerCommandPollMs = 2;
        EXPECT_TRUE(m_server.Start());
        ServerSlot = m_server.Slot();
    }
    ~FakeServer()
    {
        ServerSlot = nullptr;
        m_server.Stop();
    }
    std::vector<int> Codes()
    {
        std::vector<uint32_t> all = m_server.Commands();
        std::vector<int> codes(all.begin() + (long)m_seen, all.end());
        m_seen = all.size();
        return codes;
    }

private:
    guitest::FakeServer m_server;
    size_t m_seen = 0;
};

std::string Profile(const char* section, const char* key)
{
    char buf[512];
    return ProfileGetString(section, key, buf, sizeof buf);
}

UiWindow Ctl(int page, int id)
{
    UiWindow c = UiFindControl(ConfigPanelPage(page), id);
    EXPECT_NE(c, nullptr) << "page " << page << " control " << id;
    return c;
}

void Click(int page, int id)
{
    if (UiWindow c = Ctl(page, id))
        gtk_button_clicked(GTK_BUTTON(c));
}

void Type(int page, int id, const char* text)
{
    if (UiWindow c = Ctl(page, id))
        gtk_entry_set_text(GTK_ENTRY(c), text);
}

// Chooses the entry as a user would (a programmatic selection sends no command).
bool Choose(int page, int id, const char* text)
{
    UiWindow combo = Ctl(page, id);
    if (!combo || !ComboSelectString(combo, text))
        return false;
    int index = gtk_combo_box_get_active(GTK_COMBO_BOX(combo));
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), -1);
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), index);
    return true;
}

std::string Text(int page, int id)
{
    char buf[512] = "";
    WindowGetText(Ctl(page, id), buf, sizeof buf);
    return buf;
}

std::string Hint(int page, int id)
{
    const char* hint = gtk_entry_get_placeholder_text(GTK_ENTRY(Ctl(page, id)));
    return hint ? hint : "";
}

bool Enabled(int page, int id)
{
    return gtk_widget_get_sensitive(Ctl(page, id));
}

struct Box {
    std::string text, caption;
};
std::vector<Box> g_boxes;
int BoxHook(const char* text, const char* caption, unsigned)
{
    g_boxes.push_back({text, caption});
    return IDOK;
}

std::vector<std::string> g_urls;
void UrlHook(const char* url)
{
    g_urls.push_back(url);
}


// An SMTP relay on 127.0.0.1 that keeps a client waiting for its greeting until Release()
// (or 20 s), then takes the mail. It answers STARTTLS with 454, as a relay without TLS does.
class SlowRelay {
public:
    SlowRelay()
    {
        m_listener = TcpListen(NET_FAMILY_IPV4, 0);
        uint16_t port = 0;
        NetLocalAddress(m_listener, nullptr, &port);
        m_port = port;
        m_thread = std::thread([this] { Run(); });
    }
    ~SlowRelay()
    {
        m_stop = true;
        Release();
        m_thread.join();
        if (m_listener >= 0)
            close(m_listener);
    }
    int Port() const { return m_port; }
    // A client has connected and waits for the greeting.
    bool Holding() const { return m_holding; }
    void Release()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_released = true;
        m_wake.notify_all();
    }
    int Connections() const { return m_connections; }
    int Mails() const { return m_mails; }

private:
    void Run()
    {
        while (!m_stop) {
            struct pollfd p{m_listener, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int s = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0)
                continue;
            m_connections++;
            {
                std::unique_lock<std::mutex> hold(m_lock);
                m_holding = true;
                m_wake.wait_for(hold, std::chrono::seconds(20), [this] { return m_released; });
                m_holding = false;
            }
            Serve(s);
            close(s);
        }
    }
    void Serve(int s)
    {
        NetSendText(s, nullptr, "220 slow relay");
        bool data = false;
        while (!m_stop) {
            char* line = nullptr;
            int n = NetRecvLineAlloc(s, nullptr, &line, 10000);
            if (n < 0)
                return;
            std::string l = line;
            free(line);
            if (data) {
                if (l == ".") {
                    data = false;
                    m_mails++;
                    NetSendText(s, nullptr, "250 taken");
                }
                continue;
            }
            std::string verb = l.substr(0, l.find(' '));
            if (verb == "EHLO" || verb == "MAIL" || verb == "RCPT") {
                NetSendText(s, nullptr, "250 ok");
            } else if (verb == "STARTTLS") {
                NetSendText(s, nullptr, "454 not now");
            } else if (verb == "DATA") {
                data = true;
                NetSendText(s, nullptr, "354 go on");
            } else if (verb == "QUIT") {
                NetSendText(s, nullptr, "221 bye");
                return;
            } else {
                NetSendText(s, nullptr, "500 what");
            }
        }
    }
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_released = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_holding{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_mails{0};
};

}  // namespace

class ConfigPanel : public PanelTest {
protected:
    // unixODBC reads its system folder once per process: a data source of our own there
    // before any page lists the sources.
    static void SetUpTestSuite()
    {
        PanelTest::SetUpTestSuite();
        std::string dir = testenv::MakeTempDir("odbc-");
        testenv::WriteFile(dir + "odbc.ini", "[orvatest]\nDriver=SQLite3\nDatabase=" + dir + "t.db\n");
        testenv::WriteFile(dir + "odbcinst.ini", "[SQLite3]\nDriver=libsqlite3odbc.so\n");
        setenv("ODBCSYSINI", dir.c_str(), 1);
    }
    void SetUp() override
    {
        PanelTest::SetUp();
        g_boxes.clear();
        g_urls.clear();
        UiSetMsgBoxHook(BoxHook);
        ConfigOpenUrlHook = UrlHook;
    }
    void TearDown() override
    {
        PanelTest::TearDown();
        UiLevelSet(0);
        UiSetMsgBoxHook(nullptr);
        ConfigOpenUrlHook = nullptr;
    }
    UiWindow Create(int level)
    {
        UiLevelSet(level);
        PanelRect area{0, 48, 1000, 700};
        UiWindow panel = ConfigPanelCreate(nullptr, &area);
        SetPanel(panel);
        return panel;
    }
};

TEST_F(ConfigPanel, MailPageWritesKeysAndRestartsTheSpoolerOnlyForItsSwitches)
{
    ProfileWriteInt("smtpd", "port", 0);
    ProfileWriteInt("smtpd", "sslport", 4650);
    FakeServer server;
    ASSERT_NE(Create(0), nullptr);
    EXPECT_EQ(ConfigPanelTabCount(), 3);  // no "Erweitert" in normal mode

    // Ports: 0 shows an empty edit under its grey hint.
    EXPECT_EQ(Text(0, 51), "");
    EXPECT_EQ(Hint(0, 51), "25");
    EXPECT_EQ(Text(0, 52), "4650");
    Type(0, 51, "2525");
    EXPECT_EQ(Profile("smtpd", "port"), "2525");

    // "Nur lokale Netzwerkverbindungen erlauben": an empty acceptAll is what the SMTP server
    // takes as local only, so the box starts checked; it writes the inverted acceptAll.
    EXPECT_EQ(Profile("smtpd", "acceptAll"), "");
    EXPECT_TRUE(ButtonIsChecked(Ctl(0, 54)));
    Click(0, 54);
    EXPECT_FALSE(ButtonIsChecked(Ctl(0, 54)));
    EXPECT_EQ(Profile("smtpd", "acceptAll"), "yes");
    Click(0, 54);
    EXPECT_TRUE(ButtonIsChecked(Ctl(0, 54)));
    EXPECT_EQ(Profile("smtpd", "acceptAll"), "no");

    // The return address edit follows its check box.
    EXPECT_FALSE(Enabled(0, 25));
    Click(0, 24);
    EXPECT_TRUE(Enabled(0, 25));
    EXPECT_EQ(Profile("smtp", "use_returnpath"), "yes");

    // The password is stored scrambled and reads back.
    Type(0, 23, "geheim");
    EXPECT_NE(Profile("smtp", "pass"), "geheim");
    char secret[64];
    EXPECT_STREQ(ProfileGetSecret("smtp", "pass", secret, sizeof secret), "geheim");

    // Only the host changed: written at once, no restart when the page is hidden.
    Type(0, 21, "mail.example.test");
    EXPECT_EQ(Profile("smtp", "mailer"), "mail.example.test");
    ConfigPanelSelectTab(1);
    EXPECT_TRUE(server.Codes().empty());

    // Sending switched on: hiding the page restarts the mail spooler.
    ConfigPanelSelectTab(0);
    Click(0, 12);
    EXPECT_EQ(Profile("smtp", "online"), "yes");
    ConfigPanelSelectTab(2);
    EXPECT_EQ(server.Codes(), (std::vector<int>{CmdSmtpStop, CmdSmtpStart}));
    EXPECT_EQ(testenv::CountOf(testenv::LogText(), "SMTP module config changed"), 1u);
    // Cleared: hiding it again restarts nothing.
    ConfigPanelSelectTab(0);
    ConfigPanelSelectTab(1);
    EXPECT_TRUE(server.Codes().empty());

    // A hidden page does not act on its controls.
    Type(0, 21, "other.example.test");
    EXPECT_EQ(Profile("smtp", "mailer"), "mail.example.test");

    // Hiding the whole panel counts as hiding the page.
    ConfigPanelSelectTab(0);
    Click(0, 13);
    PanelNotifyActivate(Panel(), 0);
    EXPECT_EQ(server.Codes(), (std::vector<int>{CmdSmtpStop, CmdSmtpStart}));
}

TEST_F(ConfigPanel, WebSlotsLoadWithoutCountingAsChangesAndTheTestOpensTheSlotsAddress)
{
    ProfileWriteString("http02", "host", "www.example.test");
    ProfileWriteString("http02", "port", "8080");
    ProfileWriteString("http02", "docroot", "");
    ProfileWriteString("http00", "usessl", "yes");
    ProfileWriteString("http00", "host", "");
    ProfileWriteString("http00", "port", "8443");

    // Normal mode: slots 3 to 8 are hidden.
    ASSERT_NE(Create(0), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(Ctl(1, IDC_CFG_SLOT + 1)));
    EXPECT_FALSE(gtk_widget_get_visible(Ctl(1, IDC_CFG_SLOT + 2)));
    gtk_widget_destroy(Panel());
    SetPanel(nullptr);

    ASSERT_NE(Create(1), nullptr);
    EXPECT_EQ(ConfigPanelTabCount(), 4);
    EXPECT_TRUE(gtk_widget_get_visible(Ctl(1, IDC_CFG_SLOT + 2)));

    // Without a running server the test refuses.
    ConfigPanelSelectTab(1);
    Click(1, 25);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, "Der ORVABOX-Server ist nicht aktiv.");
    EXPECT_EQ(g_boxes[0].caption, "Webserver-Test");
    EXPECT_TRUE(g_urls.empty());

    FakeServer server;
    // Slot 1: SSL, no host, port 8443.
    Click(1, 25);
    ASSERT_EQ(g_urls.size(), 1u);
    EXPECT_EQ(g_urls[0], "https://127.0.0.1:8443/");
    EXPECT_TRUE(server.Codes().empty());  // nothing changed, no restart

    // Slot 3 loads http02 and cleans its empty keys, changing no change word.
    Click(1, IDC_CFG_SLOT + 2);
    EXPECT_EQ(Text(1, 20), "www.example.test");
    EXPECT_EQ(Text(1, 22), "8080");
    EXPECT_FALSE(ButtonIsChecked(Ctl(1, 23)));
    EXPECT_EQ(testenv::ReadFile(ProfileGetFileName()).find("docroot"), std::string::npos);
    ConfigPanelSelectTab(2);
    EXPECT_TRUE(server.Codes().empty());

    // A change on slot 3 goes to http02 and restarts the web server before the test.
    ConfigPanelSelectTab(1);
    Type(1, 22, "8081");
    EXPECT_EQ(Profile("http02", "port"), "8081");
    EXPECT_EQ(Profile("http00", "port"), "8443");
    Click(1, 25);
    EXPECT_EQ(server.Codes(), (std::vector<int>{CmdHttpStop, CmdHttpStart}));
    ASSERT_EQ(g_urls.size(), 2u);
    EXPECT_EQ(g_urls[1], "http://www.example.test:8081/");
    EXPECT_EQ(testenv::CountOf(testenv::LogText(), "HTTP module config changed"), 1u);

    // The server type enables login and directory profile lists only for the server API.
    if (UiFindControl(ConfigPanelPage(1), 17)) {
        gtk_combo_box_set_active(GTK_COMBO_BOX(Ctl(1, 17)), 1);
        EXPECT_EQ(Profile("http02", "serverType"), "1");
        EXPECT_TRUE(Enabled(1, 18));
        gtk_combo_box_set_active(GTK_COMBO_BOX(Ctl(1, 17)), 0);
        EXPECT_FALSE(Enabled(1, 18));
        EXPECT_FALSE(Enabled(1, 16));
    }
    ConfigPanelSelectTab(0);
    EXPECT_EQ(server.Codes(), (std::vector<int>{CmdHttpStop, CmdHttpStart}));
}

TEST_F(ConfigPanel, DataSourceListsTheSystemSourcesOfUnixOdbc)
{
    ASSERT_NE(Create(1), nullptr);

    ConfigPanelSelectTab(1);
    ASSERT_TRUE(Choose(1, 60, "orvatest"));
    EXPECT_EQ(Profile("http00", "dsn"), "orvatest");
    EXPECT_TRUE(Enabled(1, 61));
    EXPECT_TRUE(Enabled(1, 62));
    gtk_combo_box_set_active(GTK_COMBO_BOX(Ctl(1, 60)), 0);
    EXPECT_EQ(Profile("http00", "dsn"), "");
    EXPECT_FALSE(Enabled(1, 61));

    ConfigPanelSelectTab(3);
    ASSERT_TRUE(Choose(3, 30, "orvatest"));
    EXPECT_EQ(Profile("odbc", "dsn"), "orvatest");
    EXPECT_TRUE(Enabled(3, 31));
    Type(3, 31, "dbuser");
    EXPECT_EQ(Profile("odbc", "user"), "dbuser");
}

TEST_F(ConfigPanel, DirectoryPageHintsAndRestart)
{
    FakeServer server;
    ASSERT_NE(Create(1), nullptr);
    ConfigPanelSelectTab(2);
    EXPECT_EQ(Hint(2, 20), "AD-Profil #1");
    EXPECT_EQ(Hint(2, 22), "389");
    Click(2, 23);
    EXPECT_EQ(Hint(2, 22), "636");
    EXPECT_EQ(Profile("ad00", "usessl"), "yes");
    Click(2, 23);
    EXPECT_EQ(Hint(2, 22), "389");

    Click(2, IDC_CFG_SLOT + 2);
    EXPECT_EQ(Hint(2, 20), "AD-Profil #3");
    // A password longer than the profile's secret field is not cut unseen.
    EXPECT_EQ(gtk_entry_get_max_length(GTK_ENTRY(Ctl(2, 27))), 31);
    Type(2, 27, "kennwort");
    char secret[64];
    EXPECT_STREQ(ProfileGetSecret("ad02", "adpass", secret, sizeof secret), "kennwort");
    Type(2, 21, "ldap.example.test");
    EXPECT_EQ(Profile("ad02", "host"), "ldap.example.test");
    ConfigPanelSelectTab(0);
    EXPECT_EQ(server.Codes(), (std::vector<int>{CmdAdStop, CmdAdStart}));
    EXPECT_EQ(testenv::CountOf(testenv::LogText(), "AD module config changed"), 1u);
}

TEST_F(ConfigPanel, ExtendedPageChoosesAdaptersAndRereadsTheShutdownKey)
{
    // A program folder of our own with the test adapter in it.
    std::string dir = testenv::MakeTempDir("modules-");
    chmod(dir.c_str(), 0755);
    std::string adapter = dir + "testrecog.oba";
    testenv::WriteBytes(adapter, testenv::ReadBytes(CONFIG_PLUGIN));
    chmod(adapter.c_str(), 0755);
    ModuleScanSetFolder(dir.c_str());
    ModuleScan();
    ASSERT_EQ(ModuleListCount(2), 1);

    void* lib = dlopen(adapter.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    auto setTable = (void (*)(ConfigInfoItem*, int32_t, int32_t))dlsym(lib, "ConfigPluginSetTable");
    static ConfigInfoItem rows[1] = {{"recog", "level", "Pegel", nullptr, 1, {0, 0, 0}, 0}};
    setTable(rows, 1, 1);

    ProfileWriteString("main", "noshutdownreason", "no");
    ASSERT_NE(Create(1), nullptr);
    ConfigPanelSelectTab(3);
    EXPECT_FALSE(Enabled(3, 20));
    EXPECT_FALSE(ButtonIsChecked(Ctl(3, 60)));

    gtk_combo_box_set_active(GTK_COMBO_BOX(Ctl(3, 10)), 1);
    char path[1024];
    EXPECT_EQ(std::string(ProfileGetPath("recog", "dll", path, sizeof path)), adapter);
    EXPECT_TRUE(Enabled(3, 20));

    // "Konfigurieren" opens the adapter's settings under a title that names the adapter.
    static std::string s_title;
    s_title.clear();
    ModuleConfigDialogHook = [](UiWindow dialog) {
        const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
        s_title = title ? title : "";
        gtk_button_clicked(GTK_BUTTON(UiFindControl(dialog, 2)));
    };
    Click(3, 20);
    ModuleConfigDialogHook = nullptr;
    EXPECT_EQ(s_title, "<Testerkenner> Konfiguration");
    gtk_combo_box_set_active(GTK_COMBO_BOX(Ctl(3, 10)), 0);
    EXPECT_EQ(Profile("recog", "dll"), "");
    EXPECT_FALSE(Enabled(3, 20));

    // An adapter without settings leaves "Konfigurieren" disabled.
    setTable(nullptr, 0, 0);
    gtk_combo_box_set_active(GTK_COMBO_BOX(Ctl(3, 10)), 1);
    EXPECT_FALSE(Enabled(3, 20));

    // The shutdown-reason dialog may change the key meanwhile: re-read when shown.
    ConfigPanelSelectTab(0);
    ProfileWriteString("main", "noshutdownreason", "yes");
    ConfigPanelSelectTab(3);
    EXPECT_TRUE(ButtonIsChecked(Ctl(3, 60)));

    // WebRTC port follows its switch; SNTP server likewise.
    EXPECT_FALSE(Enabled(3, 71));
    Click(3, 70);
    EXPECT_TRUE(Enabled(3, 71));
    Type(3, 71, "8890");
    EXPECT_EQ(Profile("webrtc", "port"), "8890");
    EXPECT_EQ(Hint(3, 71), "8888");
    Click(3, 55);
    EXPECT_TRUE(Enabled(3, 56));
    EXPECT_EQ(Profile("sntp", "sync"), "yes");
    ModuleScanSetFolder(nullptr);
}

// The pages' grid leaves a label's box under the field it names; the desktop's font is
// wider than the one the grid was made for, and every text stands clear of its field.
TEST_F(ConfigPanel, LabelsStandClearOfTheirFields)
{
    ASSERT_NE(Create(1), nullptr);
    ASSERT_EQ(ConfigPanelTabCount(), 4);
    for (int page = 0; page < 4; page++)
        EXPECT_EQ(paneltest::LabelsIntoFields(ConfigPanelPage(page)), "") << "page " << page;
}

TEST_F(ConfigPanel, MailTestRunsBesideTheWindowAndTellsItsOutcomeAtTheEnd)
{
    std::string out = testenv::MakeTempDir("mailout-");
    SlowRelay relay;
    ProfileWriteString("smtp", "from", "tester@example.test");
    ProfileWriteString("smtp", "mailer", ("127.0.0.1:" + std::to_string(relay.Port())).c_str());
    ProfileWriteString("smtp", "user", "");
    ProfileWritePath("smtp", "outpath", out.c_str());
    ASSERT_NE(Create(0), nullptr);
    ConfigPanelSelectTab(0);

    // Events posted while the relay keeps the test waiting: they must be handled before the
    // test ends, with the wait window up and repainting and the page disabled.
    struct During {
        SlowRelay* relay;
        GtkWidget* page;
        GtkWidget* wait = nullptr;
        int draws = 0;
        bool pageDisabled = false;
        bool released = false;
        guint source = 0;
        static gboolean Drawn(GtkWidget*, cairo_t*, gpointer data)
        {
            ((During*)data)->draws++;
            return FALSE;
        }
        static gboolean Tick(gpointer data)
        {
            During* d = (During*)data;
            if (!d->relay->Holding())
                return G_SOURCE_CONTINUE;
            if (!d->wait) {
                d->wait = guitest::Toplevel("Teste E-Mail-Konfiguration");
                if (!d->wait)
                    return G_SOURCE_CONTINUE;
                d->draws = 0;
                g_signal_connect(d->wait, "draw", G_CALLBACK(Drawn), d);
                d->pageDisabled = !gtk_widget_is_sensitive(d->page);
                // A second start while one runs does nothing.
                gtk_button_clicked(GTK_BUTTON(UiFindControl(d->page, 40)));
                return G_SOURCE_CONTINUE;
            }
            if (d->draws < 2)  // the animation goes on
                return G_SOURCE_CONTINUE;
            d->released = true;
            d->relay->Release();
            d->source = 0;
            return G_SOURCE_REMOVE;
        }
        ~During()
        {
            if (source)
                g_source_remove(source);
        }
    } during{&relay, ConfigPanelPage(0)};
    during.source = g_timeout_add(20, During::Tick, &during);

    Click(0, 40);  // returns when the test is over
    EXPECT_TRUE(during.released) << "the window's events waited for the mail test";
    EXPECT_TRUE(during.pageDisabled);
    EXPECT_GE(during.draws, 2);
    EXPECT_EQ(relay.Connections(), 1);
    EXPECT_EQ(relay.Mails(), 1);
    // The outcome comes after the test, with the wait window gone and the page usable again.
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].caption, "E-Mail-Test");
    EXPECT_EQ(g_boxes[0].text.rfind("Eine E-Mail wurde erfolgreich versandt an\ntester@example.test", 0), 0u)
        << g_boxes[0].text;
    EXPECT_EQ(guitest::Toplevel("Teste E-Mail-Konfiguration"), nullptr);
    EXPECT_TRUE(gtk_widget_is_sensitive(ConfigPanelPage(0)));

    // A refusal before any sending shows at once, without a wait window.
    g_boxes.clear();
    ProfileWriteString("smtp", "from", "");
    Click(0, 40);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, "Bitte geben Sie eine Absendeadresse an.");
    EXPECT_EQ(relay.Connections(), 1);
    testenv::RemoveTree(out);
}
