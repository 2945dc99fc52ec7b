// Configuration pages driven through GTK: the profile keys each control writes, and the stop
// and start commands a fake server answers when a changed page is hidden.
#include "configpanel.h"
#include "paneltest.h"

#include "moduleconfig.h"
#include "modules.h"
#include "profile.h"
#include "proctable.h"
#include "testenv.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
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
