// The system overview panel: tab 0 lists the MWTP clients of the shared client list,
// tab 1 the programs, adapters, plug-ins and libraries with their versions.
#include "infopanel.h"

#include "modules.h"
#include "mwtp/mwtp_clients.h"
#include "mwtp/mwtp_util.h"
#include "net/netsocket.h"
#include "panellist.h"
#include "process.h"
#include "timevalue.h"

#include <openssl/crypto.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <stdio.h>
#include <string.h>
#include <string>

#define OWN_COPYRIGHT "Copyright © ORVA Merrowin"

// g_panel is non-null while a panel exists, which blocks a second InfoPanelCreate; g_pages holds
// the two notebook pages in tab order, and g_current is the active page index, -1 before the first
// selection and after destroy.
static UiWindow g_panel;
static GtkWidget* g_tabs;
static UiWindow g_pages[2];
static int g_current = -1;

// Client page.
static UiWindow g_clients;
// Source id of the one-second refresh timer, removed in OnDestroy.
static guint g_clientTimer;
// Mapping of the server's shared client list; its view stays null until an open succeeds, so each
// fill retries the open.
static SharedMem g_clientMem;
// Change count of the copy last shown; a fill that reads the same count skips the redraw.
static uint32_t g_shownChange;
static int g_clientsShown;  // a fill has been made since the list was mapped
// Set on map and cleared on unmap of the client page, so the timer reads the shared list only
// while the page is on screen.
static int g_clientVisible;

// Module page.
static UiWindow g_modules;
// Rows added so far; ModuleListAdd appends at this index.
static int g_moduleRows;
// Current width of each module column; it only grows, to the widest cell text plus 16 pixels.
static int g_moduleWidth[4];

static std::string Field(const char* text, size_t size)
{
    // The field need not end in a zero byte: strnlen stops at the field size, so a full field is
    // copied whole and never read past.
    return std::string(text, strnlen(text, size));
}

// ---- client page ------------------------------------------------------------------------

void ClientListFill(void)
{
    // Nothing to fill before ClientListCreate or after the panel is destroyed.
    if (!g_clients)
        return;
    if (!g_clientMem.view) {
        // The name without "Global\": the shared-memory layer adds it as the server's does.
        if (!SharedMemOpen(&g_clientMem, "mwtpSharedClientList", sizeof(MwtpClientList))) {
            // With no list to map the page shows its empty-list text; the view stays null, so the
            // next tick tries again.
            PanelListClear(g_clients);
            return;
        }
        // A fresh mapping must be shown even if its change count equals the one stored from an
        // earlier mapping.
        g_clientsShown = 0;
    }
    const MwtpClientList* list = (const MwtpClientList*)g_clientMem.view;
    // A count equal to the shown one means nothing changed since the last fill.
    uint32_t change = __atomic_load_n(&list->changeCount, __ATOMIC_ACQUIRE);
    if (g_clientsShown && change == g_shownChange)
        return;
    // The server rewrites the list in place: only a whole copy is shown; a torn one
    // waits for the next tick.
    static MwtpClientRow rows[MWTP_CLIENT_ROWS];
    uint32_t n = 0;
    // On success n holds the row count and change the count that belongs to the copy read, which
    // becomes the shown one.
    if (!MwtpClientListRead(list, rows, &n, &change))
        return;
    g_shownChange = change;
    g_clientsShown = 1;
    // Every fill rebuilds the list: clear, set the row count, then all five cells of each row.
    PanelListClear(g_clients);
    PanelListSetCount(g_clients, (int)n);
    for (uint32_t i = 0; i < n; ++i) {
        const MwtpClientRow& r = rows[i];
        char addr[128] = "", when[64] = "", status[256];
        NetAddress peer = r.peer;
        AddrToText(addr, sizeof addr, &peer);
        std::string agent = Field(r.userAgent, sizeof r.userAgent);
        // Only the agent's first word is shown: "Foo/1.2 (x86)" becomes "Foo/1.2"; an agent
        // without a blank stays whole.
        size_t blank = agent.find(' ');
        if (blank != std::string::npos)
            agent.resize(blank);
        // The time 0 would read as "now"; a row without one shows none.
        if (r.lastActivity)
            TimeFormat(r.lastActivity, when, sizeof when);
        const char* service = MwtpServiceName((int)r.service);
        const char* text = MwtpStatusTextDe((int)r.status);
        // An unknown service or status gives an empty part, so the cell reads ": text" or "name:
        // ".
        snprintf(status, sizeof status, "%s: %s", service ? service : "", text ? text : "");
        PanelListSetText(g_clients, (int)i, 0, addr);
        PanelListSetText(g_clients, (int)i, 1, Field(r.user, sizeof r.user).c_str());
        PanelListSetText(g_clients, (int)i, 2, agent.c_str());
        PanelListSetText(g_clients, (int)i, 3, when);
        PanelListSetText(g_clients, (int)i, 4, status);
    }
}

static gboolean OnClientTimer(gpointer)
{
    // The timer runs for the panel's whole life; the visibility flag decides whether a tick does
    // any work.
    if (g_clientVisible)
        ClientListFill();
    return G_SOURCE_CONTINUE;
}

static void OnClientMap(GtkWidget*, gpointer)
{
    g_clientVisible = 1;
    // Filling on map shows current data at once instead of up to a second later.
    ClientListFill();
}

static void OnClientUnmap(GtkWidget*, gpointer)
{
    g_clientVisible = 0;
}

// Gives the status column what the first four leave of the list's client width, at least 40
// pixels: width 760 with 600 used gives 160, with 740 used gives 40.
static void ClientLastColumn(GtkWidget*, GdkRectangle*, gpointer)
{
    int used = 0;
    for (int c = 0; c < 4; ++c)
        used += PanelListColumnWidth(g_clients, c);
    int rest = PanelListClientWidth(g_clients) - used;
    PanelListSetColumnWidth(g_clients, 4, rest > 40 ? rest : 40);
}

static UiWindow ClientListCreate(GtkWidget* tabs, int width, int height)
{
    UiWindow page = UiPanelNew(nullptr, width, height);
    g_clients = PanelListCreate(page, INFO_LIST_ID, 10, 10, width - 20, height - 20, 0,
                                "Keine verbundenen Clients oder Dialogsteuerung nicht aktiv");
    // The first four columns are sized to sample text plus 16 pixels; the status column starts at
    // 100 and is resized on every size allocation.
    const char* cols[4][2] = {{"IP-Adresse", "222.222.222.222"},
                              {"Benutzer", "ABCDEFGHIJKLMNOP"},
                              {"Client", "ORVA-Client/9.9.9.999"},
                              {"Letzte Anfrage", "22.12.2022 23:23:23"}};
    for (auto& c : cols)
        PanelListAddColumn(g_clients, c[0], 0.0f, PanelListTextWidth(g_clients, c[1]) + 16);
    PanelListAddColumn(g_clients, "Letzter Status", 0.0f, 100);
    g_signal_connect(g_clients, "size-allocate", G_CALLBACK(ClientLastColumn), nullptr);
    g_signal_connect(page, "map", G_CALLBACK(OnClientMap), nullptr);
    g_signal_connect(page, "unmap", G_CALLBACK(OnClientUnmap), nullptr);
    // The timer starts here and ticks even while the page is hidden, doing nothing then.
    g_clientTimer = g_timeout_add(1000, OnClientTimer, nullptr);
    return page;
}

// ---- module page ------------------------------------------------------------------------

const char* InfoVersionText(uint32_t high, uint32_t low, char* buf, size_t size)
{
    if (high == 0)
        snprintf(buf, size, "%s", "");
    else
        snprintf(buf, size, "%u.%u.%u.%u", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
    return buf;
}

void ModuleListAdd(const char* name, uint32_t productHigh, uint32_t productLow, uint32_t fileHigh,
                   uint32_t fileLow, const char* copyright)
{
    if (!g_modules)
        return;
    char product[64], file[64];
    const char* cells[4] = {name ? name : "", InfoVersionText(productHigh, productLow, product, sizeof product),
                            InfoVersionText(fileHigh, fileLow, file, sizeof file), copyright ? copyright : ""};
    // The product version goes to column 1 and the file version to column 2.
    int row = g_moduleRows++;
    PanelListSetCount(g_modules, g_moduleRows);
    for (int c = 0; c < 4; ++c) {
        PanelListSetText(g_modules, row, c, cells[c]);
        int w = PanelListTextWidth(g_modules, cells[c]) + 16;
        // Columns only widen, so the widest text added so far sets each width.
        if (w > g_moduleWidth[c]) {
            g_moduleWidth[c] = w;
            PanelListSetColumnWidth(g_modules, c, w);
        }
    }
}

static void AddFile(const char* name, const char* path, bool needVersion)
{
    uint32_t fh = 0, fl = 0, ph = 0, pl = 0;
    // FileVersionFull gives file words before product words, while ModuleListAdd takes product
    // first.
    int ok = FileVersionFull(path, &fh, &fl, &ph, &pl);
    // With needVersion a file without version data is left out; otherwise it appears with empty
    // version cells.
    if (!ok && needVersion)
        return;
    if (!ok)
        fh = fl = ph = pl = 0;
    ModuleListAdd(name, ph, pl, fh, fl, OWN_COPYRIGHT);
}

// "1.2.13" (or "LIBTIFF, Version 4.5.0 ...") as the two version words, the first four
// numbers found.
static void ParseVersion(const char* text, uint32_t* high, uint32_t* low)
{
    unsigned n[4] = {0, 0, 0, 0};
    int k = 0;
    const char* p = text ? text : "";
    while (*p && (*p < '0' || *p > '9'))
        ++p;
    while (*p && k < 4) {
        if (*p >= '0' && *p <= '9') {
            n[k] = n[k] * 10 + (unsigned)(*p - '0');
        } else if (*p == '.') {
            ++k;
        } else {
            break;
        }
        ++p;
    }
    *high = (n[0] & 0xFFFF) << 16 | (n[1] & 0xFFFF);
    *low = (n[2] & 0xFFFF) << 16 | (n[3] & 0xFFFF);
}

static void AddLibrary(const char* name, const char* version, const char* copyright)
{
    uint32_t high = 0, low = 0;
    ParseVersion(version, &high, &low);
    // Libraries have no file version, so the zero words leave that cell empty.
    ModuleListAdd(name, high, low, 0, 0, copyright);
}

// Fills the module page once: the three programs, left out when they carry no version, then the
// module kinds from the highest down to 1, kind 0 as dialogs, then the linked libraries as
// reported at run time.
static void ModuleListFillOnce()
{
    // The programs of the system, from the program folder (the current folder).
    static const char* const programs[3][2] = {
        {"ORVA-Server", "orva"}, {"ORVA-GUI", "orvagui"}, {"ORVA-Watch", "orvawatch"}};
    // The program names are relative paths, resolved against the current folder GuiMain sets.
    for (auto& p : programs)
        AddFile(p[0], p[1], true);
    for (int kind = MODULE_KINDS - 1; kind >= 1; --kind)
        for (int i = 0; i < ModuleListCount(kind); ++i)
            AddFile(ModuleListName(kind, i), ModuleListPath(kind, i), false);
    for (int i = 0; i < ModuleListCount(0); ++i) {
        char name[200];
        // A name longer than 199 characters is cut by snprintf.
        snprintf(name, sizeof name, "Dialog '%s'", ModuleListName(0, i));
        AddFile(name, ModuleListPath(0, i), false);
    }
    // The libraries the programs link, with the versions loaded now.
    AddLibrary("libz", zlibVersion(), "Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler");
    AddLibrary("libtiff", TIFFGetVersion(), "Copyright (c) 1988-1997 Sam Leffler, (c) 1991-1997 SGI");
    AddLibrary("libpng", png_get_libpng_ver(nullptr), "Copyright (c) 1995-2022 The PNG Reference Library Authors");
    AddLibrary("OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING), "Copyright (c) 1998-2023 The OpenSSL Project Authors");
}

static UiWindow ModuleListCreate(GtkWidget* tabs, int width, int height)
{
    UiWindow page = UiPanelNew(nullptr, width, height);
    g_modules = PanelListCreate(page, INFO_LIST_ID, 10, 10, width - 20, height - 20, 0, nullptr);
    const char* cols[4][2] = {{"Modul", "ORVA Merrowin"},
                              {"Produktversion", "Produktversion"},
                              {"Dateiversion", "Produktversion"},
                              {"Copyright", "Copyright"}};
    // Each column starts at its sample text width plus 16 before any row is added; the page is
    // filled at once and never refreshed.
    for (int c = 0; c < 4; ++c) {
        g_moduleWidth[c] = PanelListTextWidth(g_modules, cols[c][1]) + 16;
        PanelListAddColumn(g_modules, cols[c][0], 0.0f, g_moduleWidth[c]);
    }
    // Reset so a panel made after a destroy starts at row 0.
    g_moduleRows = 0;
    ModuleListFillOnce();
    return page;
}

// ---- the panel --------------------------------------------------------------------------

int InfoPanelCurrentTab(void)
{
    return g_current;
}

UiWindow InfoPanelList(int page)
{
    // Null for any page but 0 and 1.
    return page == 0 ? g_clients : page == 1 ? g_modules : nullptr;
}

static void OnSwitchPage(GtkNotebook*, GtkWidget*, guint page, gpointer)
{
    // Switching to the page already current does nothing; otherwise the old page is deactivated
    // before the new one is activated.
    if ((int)page == g_current)
        return;
    // -1 means no page was active yet, so none is deactivated.
    if (g_current >= 0)
        PanelNotifyActivate(g_pages[g_current], 0);
    g_current = (int)page;
    PanelNotifyActivate(g_pages[g_current], 1);
}

void InfoPanelSelectTab(int page)
{
    if (!g_tabs || page < 0 || page > 1)
        return;
    // Selecting the notebook's current page emits no switch-page signal, so the handler is called
    // directly; this gives page 0 its first activation at creation, while g_current is still -1.
    if (gtk_notebook_get_current_page(GTK_NOTEBOOK(g_tabs)) != page)
        gtk_notebook_set_current_page(GTK_NOTEBOOK(g_tabs), page);
    else
        OnSwitchPage(GTK_NOTEBOOK(g_tabs), nullptr, (guint)page, nullptr);
}

static void OnPanelActivate(UiWindow, int shown)
{
    // The main window's show or hide of the whole panel reaches only the active page.
    if (g_current >= 0)
        PanelNotifyActivate(g_pages[g_current], shown);
}

static void OnDestroy(GtkWidget*, gpointer)
{
    // Resets all state to its values before InfoPanelCreate, so a new panel can be built and
    // ClientListFill maps the list again.
    if (g_clientTimer)
        g_source_remove(g_clientTimer);
    g_clientTimer = 0;
    if (g_clientMem.view)
        SharedMemClose(&g_clientMem);
    g_clientMem = SharedMem{};
    g_panel = nullptr;
    g_tabs = nullptr;
    g_pages[0] = g_pages[1] = nullptr;
    g_clients = g_modules = nullptr;
    g_current = -1;
    g_clientVisible = 0;
    g_clientsShown = 0;
}

UiWindow InfoPanelCreate(UiWindow mainWindow, const PanelRect* area)
{
    // Only one panel at a time, and it needs an area.
    if (g_panel || !area)
        return nullptr;
    UiWindow p = PanelNewInMain(mainWindow, area);
    if (!p)
        return nullptr;
    g_panel = p;
    g_tabs = gtk_notebook_new();
    if (!g_tabs) {
        gtk_widget_destroy(p);
        g_panel = nullptr;
        return nullptr;
    }
    // With the main window's area of 800 by 537, the notebook is 790 by 532 and each page 786 by
    // 498.
    int w = area->width - 10, h = area->height - 5;
    gtk_widget_set_size_request(g_tabs, w, h);
    gtk_fixed_put(GTK_FIXED(p), g_tabs, 5, 0);
    // A page is as large as the tab control's display area (the tab row and frame off).
    int pageW = w - 4, pageH = h - 34;
    g_pages[0] = ClientListCreate(g_tabs, pageW, pageH);
    g_pages[1] = ModuleListCreate(g_tabs, pageW, pageH);
    gtk_notebook_append_page(GTK_NOTEBOOK(g_tabs), g_pages[0], gtk_label_new("Verbundene Clients"));
    gtk_notebook_append_page(GTK_NOTEBOOK(g_tabs), g_pages[1], gtk_label_new("Modulübersicht"));
    gtk_widget_show_all(g_tabs);
    // Connected after the pages are appended; the first activation comes from InfoPanelSelectTab
    // below.
    g_signal_connect(g_tabs, "switch-page", G_CALLBACK(OnSwitchPage), nullptr);
    g_signal_connect(p, "destroy", G_CALLBACK(OnDestroy), nullptr);
    PanelSetActivate(p, OnPanelActivate);
    InfoPanelSelectTab(0);
    return p;
}
