// The system overview panel: the client page over an MWTP client list the test writes in
// its own shared-memory prefix, and the module page over a scanned folder.
#include "paneltest.h"

#include "infopanel.h"
#include "modules.h"
#include "mwtp/mwtp_clients.h"
#include "mwtp/mwtp_util.h"
#include "panellist.h"
#include "process.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <string>

using namespace paneltest;

namespace {

// The centred text an empty list shows ("" while it shows rows).
std::string EmptyText(UiWindow list)
{
    std::string text;
    GList* children = gtk_container_get_children(GTK_CONTAINER(list));
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_LABEL(c->data) && gtk_widget_get_visible(GTK_WIDGET(c->data)))
            text = gtk_label_get_text(GTK_LABEL(c->data));
    g_list_free(children);
    return text;
}

const char kNoClients[] = "Keine verbundenen Clients oder Dialogsteuerung nicht aktiv";

class InfoPanel : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string mods = testenv::MakeTempDir("mods-");
        chmod(mods.c_str(), 0755);
        for (const char* f : {"gooddialog.obd", "goodaudio.oba"}) {
            testenv::WriteBytes(mods + f, testenv::ReadBytes(std::string(ORVA_BINARY_DIR) + "/server-fixtures/" + f));
            chmod((mods + f).c_str(), 0755);
        }
        ModuleScanSetFolder(mods.c_str());
        ModuleScan();
    }

    void SetUp() override { ASSERT_TRUE(EnsureDisplay()) << "Xvfb did not start"; }

    void TearDown() override
    {
        delete main;
        if (server.view)
            SharedMemClose(&server);
    }

    void Open()
    {
        main = new MainArea;
        panel = InfoPanelCreate(main->fixed, &main->area);
        ASSERT_NE(panel, nullptr);
        gtk_widget_show(panel);
        Pump();
        clients = InfoPanelList(0);
        modules = InfoPanelList(1);
        ASSERT_TRUE(clients && modules);
    }

    // The server's side of the client list.
    MwtpClientList* ServerList()
    {
        if (!server.view) {
            EXPECT_TRUE(SharedMemOpen(&server, "mwtpSharedClientList", sizeof(MwtpClientList)));
        }
        return (MwtpClientList*)server.view;
    }

    SharedMem server{};
    MainArea* main = nullptr;
    UiWindow panel = nullptr, clients = nullptr, modules = nullptr;
};

TEST_F(InfoPanel, ClientPageShowsTheSharedList)
{
    Open();
    EXPECT_EQ(InfoPanelCurrentTab(), 0);
    // No client list yet (no dialog control running it) and, below, a list without rows:
    // one text says both.
    EXPECT_TRUE(PanelListEmptyShown(clients));
    EXPECT_EQ(EmptyText(clients), kNoClients);

    MwtpClientList* l = ServerList();
    MwtpClientRow& a = l->rows[0];
    a.peer.family = NET_FAMILY_IPV4;
    inet_pton(AF_INET, "192.0.2.7", a.peer.address);
    snprintf(a.user, sizeof a.user, "%s", "anna");
    snprintf(a.userAgent, sizeof a.userAgent, "%s", "ORVA-Client/3.1.2.45 (Linux; test)");
    a.lastActivity = 1700000000;
    a.service = 1;
    a.status = 200;
    MwtpClientRow& b = l->rows[1];
    b = a;
    snprintf(b.user, sizeof b.user, "%s", "bert");
    snprintf(b.userAgent, sizeof b.userAgent, "%s", "curl/7.88.1");
    l->rowCount = 2;
    l->changeCount = 2;  // even: a whole publication

    ASSERT_TRUE(WaitFor([&] { return PanelListCount(clients) == 2; }, 5000));
    char addr[64], when[64], status[256];
    AddrToText(addr, sizeof addr, &a.peer);
    TimeFormat(a.lastActivity, when, sizeof when);
    snprintf(status, sizeof status, "%s: %s", MwtpServiceName(1), MwtpStatusTextDe(200));
    EXPECT_EQ(PanelListGetText(clients, 0, 0), addr);
    EXPECT_EQ(PanelListGetText(clients, 0, 1), "anna");
    EXPECT_EQ(PanelListGetText(clients, 0, 2), "ORVA-Client/3.1.2.45");  // up to the first blank
    EXPECT_EQ(PanelListGetText(clients, 1, 2), "curl/7.88.1");            // no blank: whole
    EXPECT_EQ(PanelListGetText(clients, 0, 3), when);
    EXPECT_EQ(PanelListGetText(clients, 0, 4), status);
    EXPECT_FALSE(PanelListEmptyShown(clients));
    EXPECT_EQ(EmptyText(clients), "");

    // An unchanged counter leaves the view alone: the selection stays, a row changed
    // without the counter is not shown until the counter moves.
    PanelListSelect(clients, 1);
    snprintf(b.user, sizeof b.user, "%s", "carl");
    ClientListFill();
    ClientListFill();
    EXPECT_EQ(PanelListSelected(clients), 1);
    EXPECT_EQ(PanelListGetText(clients, 1, 1), "bert");
    l->changeCount = 4;
    ASSERT_TRUE(WaitFor([&] { return PanelListGetText(clients, 1, 1) == "carl"; }, 5000));

    l->rowCount = 0;
    l->changeCount = 6;
    ASSERT_TRUE(WaitFor([&] { return PanelListCount(clients) == 0; }, 5000));
    EXPECT_TRUE(PanelListEmptyShown(clients));
    EXPECT_EQ(EmptyText(clients), kNoClients);
}

TEST_F(InfoPanel, ModulePageListsAdaptersPluginsAndLibraries)
{
    Open();
    InfoPanelSelectTab(1);
    Pump();
    EXPECT_EQ(InfoPanelCurrentTab(), 1);
    int n = PanelListCount(modules);
    std::string names;
    int audio = -1, dialog = -1, zlib = -1;
    for (int i = 0; i < n; ++i) {
        std::string name = PanelListGetText(modules, i, 0);
        names += name + ";";
        if (name == "Test Line")
            audio = i;
        if (name == "Dialog 'Test Dialog'")
            dialog = i;
        if (name == "libz")
            zlib = i;
    }
    // Adapters before plug-ins, libraries last; no program row without its file.
    ASSERT_GE(audio, 0) << names;
    ASSERT_GT(dialog, audio) << names;
    ASSERT_GT(zlib, dialog) << names;
    EXPECT_EQ(names.find("ORVA-Server"), std::string::npos);
    // The plug-in's version note says 3.0.
    EXPECT_EQ(PanelListGetText(modules, dialog, 1).rfind("3.0.", 0), 0u) << PanelListGetText(modules, dialog, 1);
    EXPECT_NE(PanelListGetText(modules, dialog, 3), "");
    EXPECT_EQ(PanelListGetText(modules, zlib, 1), std::string(zlibVersion()) + ".0");
    EXPECT_EQ(PanelListGetText(modules, zlib, 2), "");
    // Columns grew to the widest text.
    EXPECT_GE(PanelListColumnWidth(modules, 3), PanelListTextWidth(modules, PanelListGetText(modules, zlib, 3).c_str()));
}

// The module page shows the versions the files carry: every program, adapter and
// plug-in of the program folder has one.
TEST(InfoModuleVersions, StagedProgramsAdaptersAndPluginsCarryOne)
{
    for (const char* file : {"orva", "orvagui", "orvawatch", "isdnvoice.oba", "simaudio.oba", "espeak.oba",
                             "simrecog.oba", "answer.obd", "copyin.obd", "copyout.obd", "outtray.obd",
                             "redial.obd", "ringstop.obd"}) {
        uint32_t fileHigh = 0, fileLow = 0, productHigh = 0, productLow = 0;
        std::string path = std::string(ORVA_STAGE_DIR) + "/" + file;
        EXPECT_EQ(FileVersionFull(path.c_str(), &fileHigh, &fileLow, &productHigh, &productLow), 1) << file;
        EXPECT_NE(fileHigh, 0u) << file;
        EXPECT_NE(productHigh, 0u) << file;
    }
}

TEST(InfoVersionText, Words)
{
    char buf[64];
    EXPECT_STREQ(InfoVersionText(0x00030000, 0x000F0014, buf, sizeof buf), "3.0.15.20");
    EXPECT_STREQ(InfoVersionText(0, 0x000F0014, buf, sizeof buf), "");
    EXPECT_STREQ(InfoVersionText(0xFFFF0001, 0xFFFFFFFF, buf, sizeof buf), "65535.1.65535.65535");
}

}  // namespace
