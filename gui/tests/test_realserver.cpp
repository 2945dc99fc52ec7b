// The console against the real orva with the simulated line: it binds to the server's
// slot, shows the running dialog module, stops it while a call runs (waiting for the call
// to end) and stops the server.
#include "guitest.h"

#include "../../server/tests/helper_e2e.cpp"
// Both helpers have a file-local SleepMs of their own.
#define SleepMs ServerHelperSleepMs
#include "../../server/tests/helper_server.cpp"
#undef SleepMs

#include "dialogrules.h"
#include "mainwindow.h"
#include "profile.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

struct HangUp {
    E2eServer* server;
    int call;
    bool done;
};

gboolean HangUpWhenWaiting(gpointer data)
{
    HangUp* h = (HangUp*)data;
    if (!guitest::Toplevel("Dialoge aktiv"))
        return G_SOURCE_CONTINUE;
    h->server->Sim("hangup " + std::to_string(h->call));
    h->done = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

TEST(RealServer, ConsoleBindsStopsDialogsAndTheServer)
{
    ASSERT_TRUE(guitest::DisplayUp());
    E2eServer s;
    s.Create();
    std::string script = s.Script("wait.txt", "say Willkommen\nwaitabort\n");
    ASSERT_TRUE(s.Start({{.target = "22*=7*", .resource = script}})) << s.Log();

    ProfileSetFileName((s.f.program + "/orva.obp").c_str());
    ProfileWriteBool("main", "noshutdownreason", 1);  // no reason asked
    UiSetModule((s.f.program + "/icons/").c_str());
    ASSERT_TRUE(ProcInfoOpen());
    ASSERT_GE(DialogRulesOpen(0), 1);
    ASSERT_TRUE(MainWindowCreate(1));
    ASSERT_TRUE(guitest::WaitUntil([&] { return ServerSlot && ProcInfoLoad(&ServerSlot->pid) == (uint32_t)s.pid; }));
    EXPECT_EQ((uint32_t)getpid(), ProcInfoLoad(&ServerSlot->guiWindow));
    auto enabled = [](int c) { return gtk_widget_get_sensitive(ToolbarButton(c)) != 0; };
    ASSERT_TRUE(guitest::WaitUntil([&] { return enabled(CMD_DIALOGS_STOP); }));
    EXPECT_FALSE(enabled(CMD_SERVER_STOP));
    EXPECT_FALSE(enabled(CMD_PANEL_CONFIG));

    // A call runs: stopping waits for it, and its end lets the stop go out.
    int c = s.Call("5550100", "2201");
    ASSERT_GE(c, 0);
    ASSERT_TRUE(s.WaitLog("testdlg: start"));
    ASSERT_TRUE(guitest::WaitUntil([] { return ServerGetValue(StatActiveDialogs) == 1; }));
    HangUp h = {&s, c, false};
    guint source = g_timeout_add(50, HangUpWhenWaiting, &h);
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_DIALOGS_STOP)));
    if (!h.done)
        g_source_remove(source);
    EXPECT_TRUE(h.done);
    EXPECT_TRUE(guitest::WaitUntil([&] { return enabled(CMD_DIALOGS_START) && enabled(CMD_SERVER_STOP); }))
        << s.Log();
    EXPECT_EQ(0, ServerDialogsActive());

    // The server stops; the console lets go of its slot.
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_SERVER_STOP)));
    EXPECT_TRUE(guitest::WaitUntil([] { return ServerSlot == nullptr; }, 20000));
    EXPECT_TRUE(guitest::WaitUntil([&] { return enabled(CMD_SERVER_START); }));
    EXPECT_GE(WaitExit(s.pid, 20000), 0);
    s.pid = -1;
    MainWindowDestroy();
    guitest::Pump();
    if (HasFailure())
        fprintf(stderr, "---- orva.log ----\n%s\n", s.Log().c_str());
    s.Destroy();
}
