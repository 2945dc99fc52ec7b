// The configuration panel and its pages. Each control is bound to one profile key through a
// table per page; the page's command handler writes the key on every change. Writes caused
// by loading a page's controls from the profile are not user changes and are not written.
#include "configpanel.h"

#include "adsync.h"
#include "net/firewall.h"
#include "fittext.h"
#include "log.h"
#include "mailtest.h"
#include "modules.h"
#include "moduleconfig.h"
#include "odbc.h"
#include "panelplace.h"
#include "profile.h"
#include "proctable.h"
#include "strutil.h"
#include "thread.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <string>
#include <vector>

// When set, WebServerTest hands the URL it built to this hook and returns, instead of asking GTK
// to show the URL.
void (*ConfigOpenUrlHook)(const char* url);

namespace {

// These indices are notebook tab positions and indices into g_pages at once. PAGE_EXT is built
// only when UiLevelGet() is above 0, so g_pageCount is 3 or 4.
enum { PAGE_MAIL, PAGE_WEB, PAGE_AD, PAGE_EXT, PAGE_COUNT };

// How a control's value goes into its key.
enum BindKind {
    BIND_STRING,     // edit text
    BIND_PATH,       // edit text as a path
    BIND_NUMBER,     // edit text as a number
    BIND_SECRET,     // password edit
    BIND_BOOL,       // check box: "yes"/"no"
    BIND_BOOL_INV,   // check box: checked "no", unchecked "yes"
    // When nothing is selected, ComboIndex is -1, and WriteBinding writes 0 instead.
    BIND_INDEX,      // drop-down list: entry index as a number
};

// One control-to-key link. id is the control id the page's command handler receives; FindBinding
// returns the first entry with that id, so an id appears once per table.
struct Binding {
    int id;
    const char* section;  // NULL: the page's current slot section
    const char* key;
    BindKind kind;
    // When set, WriteBinding sets bit 0 of the page's changed word on every write, even one that
    // stores the same value.
    bool marks;           // marks the page's change word
};

// One notebook tab. ConfigPanelCreate zeroes it, sets index, window and the binding table, and the
// page's Create function builds its controls and installs its command handler.
struct ConfigPage {
    UiWindow window;
    int index;
    // PageActivate and WebServerTest call RestartPart when bit 0 is set and then reset the whole
    // word to 0.
    int changed;        // bit 0: a server part must restart
    // Chosen with the slot buttons. SlotChosen reloads the controls for the new slot without
    // touching changed.
    int slot;           // web and directory pages: 0..7
    // The Load functions fill this before reading any binding, because bindings with a NULL
    // section resolve to it; "http07" or "ad07" fit with room to spare.
    char section[16];   // "http%02d" / "ad%02d" of the slot
    // A counter, not a flag, so nested loads stay balanced. While it is above 0, PageActive is
    // false, and the signals controls emit while being filled are dropped.
    int loading;        // controls are being filled from the profile
    const Binding* bindings;
    int bindingCount;
    // NULL for the Erweitert page, which also has no stop or start commands, so RestartPart does
    // nothing there.
    const char* changeLog;
    int stopCommand, startCommand;
};

// Non-null from ConfigPanelCreate until the destroy handler runs; while set, ConfigPanelCreate
// returns it instead of building a second panel.
UiWindow g_panel;
GtkWidget* g_notebook;
ConfigPage g_pages[PAGE_COUNT];
int g_pageCount;
// -1 until NotebookSwitched makes a page current, and again after the panel is destroyed.
int g_current = -1;
// Example: 60 width units give (60 - 2) / 2 = 29.
int g_half;  // H: half the page width in layout units

// Only the two SMTP-sending check boxes mark the page. Writes to the other mail keys never make
// leaving the page restart the SMTP part.
const Binding kMailBindings[] = {
    {12, "smtp", "online", BIND_BOOL, true},
    {13, "smtp", "nodelete", BIND_BOOL, true},
    {20, "smtp", "from", BIND_STRING, false},
    {21, "smtp", "mailer", BIND_STRING, false},
    {22, "smtp", "user", BIND_STRING, false},
    {23, "smtp", "pass", BIND_SECRET, false},
    {24, "smtp", "use_returnpath", BIND_BOOL, false},
    {25, "smtp", "returnpath", BIND_STRING, false},
    {50, "smtpd", "online", BIND_BOOL, false},
    {51, "smtpd", "port", BIND_NUMBER, false},
    {52, "smtpd", "sslport", BIND_NUMBER, false},
    {53, "smtpd", "secure", BIND_BOOL, false},
    {54, "smtpd", "acceptAll", BIND_BOOL_INV, false},
};

// Every entry has a NULL section, so it reads and writes "httpNN" of the current slot. Every entry
// marks the page, so any change restarts the HTTP part when the page is left.
const Binding kWebBindings[] = {
    {22, nullptr, "port", BIND_STRING, true},
    {23, nullptr, "usessl", BIND_BOOL, true},
    {24, nullptr, "acceptAll", BIND_BOOL, true},
    {20, nullptr, "host", BIND_STRING, true},
    {21, nullptr, "docroot", BIND_STRING, true},
    {61, nullptr, "dsnuser", BIND_STRING, true},
    {62, nullptr, "dsnpass", BIND_SECRET, true},
    {17, nullptr, "serverType", BIND_INDEX, true},
    {18, nullptr, "requLogin", BIND_INDEX, true},
    {16, nullptr, "adProfile", BIND_INDEX, true},
};

// As with the web table: section from the slot ("adNN"), and every change marks the page for an AD
// restart.
const Binding kAdBindings[] = {
    {11, nullptr, "enabled", BIND_BOOL, true},
    {20, nullptr, "name", BIND_STRING, true},
    {21, nullptr, "host", BIND_STRING, true},
    {22, nullptr, "port", BIND_STRING, true},
    {23, nullptr, "usessl", BIND_BOOL, true},
    {24, nullptr, "base", BIND_STRING, true},
    {25, nullptr, "filter", BIND_STRING, true},
    {26, nullptr, "aduser", BIND_STRING, true},
    {27, nullptr, "adpass", BIND_SECRET, true},
};

// No entry marks, and the page has no restart commands. Entry 2 (noshutdownreason) is reloaded by
// position in PageActivate, so the order of entries matters.
const Binding kExtBindings[] = {
    {31, "odbc", "user", BIND_STRING, false},
    {32, "odbc", "pass", BIND_SECRET, false},
    {60, "main", "noshutdownreason", BIND_BOOL, false},
    {61, "mwtp", "acceptAll", BIND_BOOL, false},
    {55, "sntp", "sync", BIND_BOOL, false},
    {56, "sntp", "server0", BIND_STRING, false},
    {70, "webrtc", "online", BIND_BOOL, false},
    {71, "webrtc", "port", BIND_NUMBER, false},
};

// The adapter lists of the Erweitert page: list id, button id, module kind, section.
struct AdapterRow {
    // ExtPageCommand matches list and button before any binding. kind picks the module list that
    // ModuleListName and ModuleListPath index.
    int list, button, kind;
    const char* section;
};
// Same order as the three labels in ExtConfigPageCreate.
const AdapterRow kAdapterRows[3] = {
    {10, 20, 2, "recog"},
    {11, 21, 1, "audio"},
    {12, 22, 3, "tts"},
};

// Null when the page never created that control; for example, ids 16 to 18 of the web page exist
// only when HttpApiVersion() > 1. The helpers below accept null.
UiWindow Ctl(ConfigPage* page, int id)
{
    return UiFindControl(page->window, id);
}

const char* SectionOf(ConfigPage* page, const Binding& b)
{
    return b.section ? b.section : page->section;
}

// Only a GtkEntry takes a placeholder; null or any other widget is left alone.
void SetHint(UiWindow edit, const char* hint)
{
    if (edit && GTK_IS_ENTRY(edit))
        gtk_entry_set_placeholder_text(GTK_ENTRY(edit), hint);
}

void SetMaxLength(UiWindow edit, int chars)
{
    if (edit && GTK_IS_ENTRY(edit))
        gtk_entry_set_max_length(GTK_ENTRY(edit), chars);
}

// -1 for null, for a widget that is not a combo box, and for a combo with nothing selected.
int ComboIndex(UiWindow combo)
{
    return combo && GTK_IS_COMBO_BOX(combo) ? gtk_combo_box_get_active(GTK_COMBO_BOX(combo)) : -1;
}

void ComboSetIndex(UiWindow combo, int index)
{
    if (combo && GTK_IS_COMBO_BOX(combo))
        gtk_combo_box_set_active(GTK_COMBO_BOX(combo), index);
}

void ComboClear(UiWindow combo)
{
    if (combo && GTK_IS_COMBO_BOX_TEXT(combo))
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(combo));
}

// Writes the control's value into its key.
void WriteBinding(ConfigPage* page, const Binding& b)
{
    // No control, no write, so keys of controls that were never created keep their values.
    UiWindow c = Ctl(page, b.id);
    if (!c)
        return;
    const char* section = SectionOf(page, b);
    // Edit text longer than this buffer reaches the profile cut to what WindowGetText puts in 512
    // bytes.
    char text[512] = "";
    switch (b.kind) {
    case BIND_STRING:
        WindowGetText(c, text, sizeof text);
        ProfileWriteString(section, b.key, text);
        break;
    case BIND_PATH:
        WindowGetText(c, text, sizeof text);
        ProfileWritePath(section, b.key, text);
        break;
    case BIND_NUMBER:
        ProfileWriteInt(section, b.key, WindowGetInt(c));
        break;
    case BIND_SECRET:
        WindowGetText(c, text, sizeof text);
        ProfileWriteSecret(section, b.key, text);
        // Redraws the password edit after the write.
        gtk_widget_queue_draw(c);
        break;
    case BIND_BOOL:
    case BIND_BOOL_INV: {
        if (GTK_IS_TOGGLE_BUTTON(c) && gtk_toggle_button_get_inconsistent(GTK_TOGGLE_BUTTON(c)))
            return;  // a third state writes nothing
        int on = ButtonIsChecked(c) ? 1 : 0;
        // Example: acceptAll with its box unchecked gives on = 0, inverted to 1, so "yes" is
        // stored.
        if (b.kind == BIND_BOOL_INV)
            on = !on;
        ProfileWriteString(section, b.key, on ? "yes" : "no");
        break;
    }
    case BIND_INDEX:
        // No selection (-1) is stored as 0, the first entry.
        ProfileWriteInt(section, b.key, ComboIndex(c) < 0 ? 0 : ComboIndex(c));
        break;
    }
    // Only bit 0 is ever set here, the restart bit that PageActivate reads.
    if (b.marks)
        page->changed |= 1;
}

// Fills a control from its key.
void LoadBinding(ConfigPage* page, const Binding& b)
{
    // Callers raise page->loading around this, so the change signals from setting controls are not
    // written back.
    UiWindow c = Ctl(page, b.id);
    if (!c)
        return;
    const char* section = SectionOf(page, b);
    char text[512] = "";
    switch (b.kind) {
    case BIND_STRING:
    case BIND_PATH:
        // Paths are read as plain strings here, though BIND_PATH writes with ProfileWritePath.
        ProfileGetString(section, b.key, text, sizeof text);
        WindowSetText(c, text);
        break;
    case BIND_NUMBER: {
        int n = ProfileGetInt(section, b.key);
        // Both a missing key and a stored 0 leave the text empty.
        if (n)
            snprintf(text, sizeof text, "%d", n);
        WindowSetText(c, text);  // empty for 0, so the grey hint shows
        break;
    }
    case BIND_SECRET:
        ProfileGetSecret(section, b.key, text, sizeof text);
        WindowSetText(c, text);
        break;
    case BIND_BOOL:
    case BIND_BOOL_INV: {
        int on = ProfileGetBool(section, b.key);
        // An empty key reads as "no" here as it does for the part that uses it.
        if (b.kind == BIND_BOOL_INV)
            on = !on;
        ButtonSetChecked(c, on);
        break;
    }
    case BIND_INDEX:
        // The stored number is used directly as the entry index.
        ComboSetIndex(c, ProfileGetInt(section, b.key));
        break;
    }
}

// Linear search. Null for ids without a binding, such as buttons the handlers deal with before
// this.
const Binding* FindBinding(ConfigPage* page, int id)
{
    for (int i = 0; i < page->bindingCount; i++)
        if (page->bindings[i].id == id)
            return &page->bindings[i];
    return nullptr;
}

// Commands count only for the page shown and only outside a load. Signals from hidden pages and
// from programmatic fills are ignored.
bool PageActive(ConfigPage* page)
{
    return page->index == g_current && !page->loading;
}

// Logs the change, then stops the part, then starts it again; a command of 0 is skipped.
void RestartPart(ConfigPage* page)
{
    if (page->changeLog)
        LogPrintf("%s", page->changeLog);
    if (page->stopCommand)
        ServerCommand(page->stopCommand);
    if (page->startCommand)
        ServerCommand(page->startCommand);
}

// shown is 0 when the page is left or the panel is hidden. That is when a pending restart (bit 0)
// is done, once per batch of changes.
void PageActivate(ConfigPage* page, int shown)
{
    if (!shown && (page->changed & 1)) {
        RestartPart(page);
        page->changed = 0;
    }
    // The g_pageCount check makes sure the Erweitert page was built, so its controls exist.
    if (shown && page == &g_pages[PAGE_EXT] && g_pageCount > PAGE_EXT) {
        // The shutdown-reason dialog may have changed this key meanwhile.
        page->loading++;
        // kExtBindings[2] is noshutdownreason; the loading count keeps the box's toggle signal
        // from writing it back.
        LoadBinding(page, kExtBindings[2]);
        page->loading--;
    }
}

// Labels on the row of their control; registered with the control's display level.
UiWindow RowLabel(UiWindow page, const char* text, double x, double y, double w, int level)
{
    // Id 0 and a height of 1.8 units, the row height the page controls use.
    UiWindow l = CreateLabel(page, 0, text, x, y, w, 1.8);
    if (level)
        UiLevelRegister(l, level);
    return l;
}

// Returns its argument, so it can wrap a Create call inline.
UiWindow Level(UiWindow control, int level)
{
    if (control && level)
        UiLevelRegister(control, level);
    return control;
}

// ---- slot buttons of the web and directory pages ----

void SlotButtonsCreate(ConfigPage* page, const char* label, int firstLevelOne)
{
    // Eight buttons labelled 1 to 8 at x = 6 + 3.2 * i; button 8 starts at 28.4 units.
    CreateLabel(page->window, 0, label, 1, 2, 5, 1.8);
    for (int i = 0; i < 8; i++) {
        char text[4];
        snprintf(text, sizeof text, "%d", i + 1);
        UiWindow b = CreateButton(page->window, IDC_CFG_SLOT + i, text, 6 + 3.2 * i, 2, 2.8, 1.8);
        // The web page passes 2, so slots 3 to 8 are level 1; the AD page passes 1, so slots 2 to
        // 8.
        if (i >= firstLevelOne)
            UiLevelRegister(b, 1);
    }
}

// Makes the current slot's button bold and the others normal; the Load functions call it after
// every slot change.
void SlotButtonsMark(ConfigPage* page)
{
    for (int i = 0; i < 8; i++) {
        UiWindow b = Ctl(page, IDC_CFG_SLOT + i);
        if (!b)
            continue;
        // The font goes to the button's label child when there is one, otherwise to the button
        // itself.
        GtkWidget* child = GTK_IS_BIN(b) ? gtk_bin_get_child(GTK_BIN(b)) : nullptr;
        GtkWidget* target = child ? child : b;
        // A fresh copy each pass, freed once applied.
        PangoFontDescription* font =
            pango_font_description_copy(i == page->slot ? UiFontBold() : UiFont());
        // gtk_widget_override_font is deprecated in GTK 3; the macros only silence that warning.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_widget_override_font(target, font);
        G_GNUC_END_IGNORE_DEPRECATIONS
        pango_font_description_free(font);
    }
}

// ---- E-Mail page ----

void MailMessage(void* owner, int kind, const char* title, const char* text)
{
    // Any kind other than error or warning gets the information icon.
    unsigned icon = kind == MAILTEST_ERROR ? MB_ICONERROR : kind == MAILTEST_WARNING ? MB_ICONWARNING
                                                                                      : MB_ICONINFORMATION;
    MsgBox((UiWindow)owner, text, title, MB_OK | icon);
}

// The mail test waits for the relay for up to minutes, so it runs on a worker while the GUI
// thread keeps handling events (the wait window animates, the console repaints). GTK belongs
// to the GUI thread: the worker only records what it wants shown, and the GUI thread's loop
// opens and closes the wait window and shows the outcome once the worker has ended.
struct MailTestRun {
    // Guards every field below, which the worker and the GUI loop in MailPageTest both use.
    std::mutex lock;
    // Set by the worker only after MailTest has returned, so nothing else is written once it is
    // true.
    bool done = false;
    // Stays true after the first request; MailPageTest's waitShown keeps the wait window from
    // opening twice.
    bool waitWanted = false;
    bool waitClosed = false;
    std::string waitTitle, waitText;
    struct Box {
        int kind;
        std::string title, text;
    };
    // Message boxes asked for by the test, collected in order and shown by the GUI thread only
    // after the worker has ended.
    std::vector<Box> boxes;
};

// MailPageTest pumps events while it runs, so a second call could arrive through that pumping;
// this makes such a call return at once.
bool g_mailTestRunning;

// Copies the strings under the lock; a null title or text becomes empty.
void MailRunMessage(void* owner, int kind, const char* title, const char* text)
{
    MailTestRun* run = (MailTestRun*)owner;
    std::lock_guard<std::mutex> hold(run->lock);
    run->boxes.push_back({kind, title ? title : "", text ? text : ""});
}

// The run itself serves as the wait handle, so MailRunWaitClose gets it back.
void* MailRunWaitOpen(void* owner, const char* title, const char* text)
{
    MailTestRun* run = (MailTestRun*)owner;
    std::lock_guard<std::mutex> hold(run->lock);
    run->waitWanted = true;
    run->waitTitle = title ? title : "";
    run->waitText = text ? text : "";
    return run;
}

void MailRunWaitClose(void* wait)
{
    MailTestRun* run = (MailTestRun*)wait;
    if (!run)
        return;
    std::lock_guard<std::mutex> hold(run->lock);
    run->waitClosed = true;
}

// MailPageTest installs this with MailTestSetUi before each run, so the test's callbacks get the
// MailTestRun as owner.
const MailTestUi kMailTestUi = {MailRunMessage, MailRunWaitOpen, MailRunWaitClose};

// Marks done under the lock after MailTest returns; the GUI loop sees it on its next pass and
// ends.
uint32_t MailTestWorker(void* parameter)
{
    MailTestRun* run = (MailTestRun*)parameter;
    MailTest(run);
    std::lock_guard<std::mutex> hold(run->lock);
    run->done = true;
    return 0;
}

// Runs the mail test with the page disabled; returns when it has ended and its outcome was
// shown. The page's own button cannot start a second run meanwhile (it is disabled, and a
// call while one runs returns at once).
void MailPageTest(ConfigPage* page)
{
    if (g_mailTestRunning)
        return;
    g_mailTestRunning = true;
    UiWindow window = page->window;
    g_object_ref(window);  // the console may go while the test runs
    // The disabled page sends no commands while the test runs.
    gtk_widget_set_sensitive(window, FALSE);
    MailTestSetUi(&kMailTestUi);
    // Lives on this stack frame. The worker can use it throughout, because this function returns
    // only after done is seen and the worker has been waited for.
    MailTestRun run;
    ThreadHandle* worker = ThreadCreate(MailTestWorker, &run, nullptr);
    // Here done is already true before the loop, so the loop's first pass ends it.
    if (!worker)
        MailTestWorker(&run);  // no thread to be had: the old way, on this thread
    UiWindow wait = nullptr;
    bool waitShown = false;
    for (;;) {
        bool open, close, done;
        std::string title, text;
        {
            std::lock_guard<std::mutex> hold(run.lock);
            // Opens only the first time a wait is asked for.
            open = run.waitWanted && !waitShown;
            close = run.waitClosed;
            done = run.done;
            title = run.waitTitle;
            text = run.waitText;
        }
        // A wait the worker has already closed is never shown.
        if (open && !close) {
            wait = WaitWindowShow(title.c_str(), text.c_str(), 0);
            waitShown = true;
        }
        if (close || done) {
            WaitWindowClose(wait);
            wait = nullptr;
        }
        if (done)
            break;
        // Handles pending events, then the loop checks the run's state again.
        PumpMessages(window);
    }
    // The worker is waited for and closed before any message box opens, so every box shows on this
    // thread after the test has ended.
    ThreadWaitEnd(worker, 0xFFFFFFFFu);
    ThreadClose(worker);
    for (const MailTestRun::Box& box : run.boxes)
        MailMessage(window, box.kind, box.title.c_str(), box.text.c_str());
    // Re-enables the page and drops the reference taken before the test.
    gtk_widget_set_sensitive(window, TRUE);
    g_object_unref(window);
    g_mailTestRunning = false;
}

// Id 40 is the test button; every other id goes through the binding table.
void MailPageCommand(int id, UiWindow, void* user)
{
    ConfigPage* page = (ConfigPage*)user;
    if (!PageActive(page))
        return;
    if (id == 40) {
        MailPageTest(page);
        return;
    }
    const Binding* b = FindBinding(page, id);
    if (!b)
        return;
    WriteBinding(page, *b);
    // The return-path edit (25) is enabled only while its check box (24) is checked.
    if (id == 24)
        WindowEnable(Ctl(page, 25), ButtonIsChecked(Ctl(page, 24)));
}

// Positions are in layout units. The second check box starts at the middle of the left half; with
// h = 29 that is x = 15.
void MailConfigPageCreate(ConfigPage* page)
{
    UiWindow p = page->window;
    int h = g_half;
    CreateCheckBox(p, 12, " E-Mail-Versand aktiv", 1, 2, 10, 1.8);
    CreateCheckBox(p, 13, " Versandte Mails nicht löschen", (h - 1) / 2 + 1, 2, 16, 1.8);
    static const char* labels[4] = {"Absender", "SMTP-Host", "Benutzer", "Passwort"};
    for (int i = 0; i < 4; i++)
        RowLabel(p, labels[i], 1, 5 + 2 * i, 5, 0);
    SetMaxLength(CreateEdit(p, 20, "", 6, 5, h - 6, 1.8), 255);
    CreateEdit(p, 21, "", 6, 7, h - 6, 1.8);
    CreateEdit(p, 22, "", 6, 9, h - 6, 1.8);
    // A secret keeps at most 31 characters, as on the AD page.
    SetMaxLength(CreatePasswordEdit(p, 23, "", 6, 11, h - 6, 1.8), 31);
    CreateCheckBox(p, 24, " Rücksendeadresse verwenden:", 1, 14, 16, 1.8);
    SetMaxLength(CreateEdit(p, 25, "", 1, 16, h - 1, 1.8), 255);
    CreateButton(p, 40, "Konfiguration testen", 1, 19, 10, 2);

    CreateCheckBox(p, 50, " Internen SMTP-Server für Clientanfragen verwenden", 1, 27, h - 1, 1.8);
    RowLabel(p, "Standardport", 1, 29, 6, 0);
    UiWindow port = CreateEditNumber(p, 51, ">", 7, 29, 3.6, 1.8);
    SetMaxLength(port, 5);
    // The hint shows when the port is 0 or missing, because LoadBinding leaves the edit empty
    // then.
    SetHint(port, "25");
    RowLabel(p, "SSL-Port", 1, 31, 6, 0);
    UiWindow sslPort = CreateEditNumber(p, 52, ">", 7, 31, 3.6, 1.8);
    SetMaxLength(sslPort, 5);
    SetHint(sslPort, "465");
    CreateCheckBox(p, 53, " Verbindungssicherheit (SSL/TLS) erzwingen", 1, 33, h - 1, 1.8);
    CreateCheckBox(p, 54, " Nur lokale Netzwerkverbindungen erlauben", 1, 35, h - 1, 1.8);

    // Filled inside a load, and the command handler is installed only afterwards, so nothing here
    // writes the profile.
    page->loading++;
    for (int i = 0; i < page->bindingCount; i++)
        LoadBinding(page, page->bindings[i]);
    WindowEnable(Ctl(page, 25), ButtonIsChecked(Ctl(page, 24)));
    page->loading--;
    UiSetCommandHandler(p, MailPageCommand, page);
}

// ---- Webserver page ----

void DataSourcesFill(UiWindow combo, const char* first)
{
    // The first entry stands for no data source or the default one; the ODBC sources follow, so an
    // index above 0 means a real source.
    ComboAddString(combo, first);
    StringList list;
    StringListInit(&list, 0, 0);
    OdbcDataSources(&list);
    for (int i = 0; i < StringListCount(&list); i++)
        ComboAddString(combo, StringListGet(&list, i));
    StringListFree(&list);
}

// Selects the data source by name (the first entry when empty or unknown) and enables the
// user and password edits only with a data source.
void DataSourceSelect(ConfigPage* page, int comboId, const char* name, int userId, int passId)
{
    UiWindow combo = Ctl(page, comboId);
    // An unknown name makes ComboSelectString fail, and the first entry is selected instead.
    if (!name[0] || !ComboSelectString(combo, name))
        ComboSetIndex(combo, 0);
    int any = ComboIndex(combo) > 0;
    WindowEnable(Ctl(page, userId), any);
    WindowEnable(Ctl(page, passId), any);
}

// The first entry stores an empty name; any other stores the entry's text. The user and password
// edits follow the choice.
void DataSourceChosen(ConfigPage* page, int comboId, const char* section, const char* key, int userId, int passId)
{
    UiWindow combo = Ctl(page, comboId);
    int index = ComboIndex(combo);
    char name[256] = "";
    if (index > 0)
        WindowGetText(combo, name, sizeof name);
    ProfileWriteString(section, key, name);
    WindowEnable(Ctl(page, userId), index > 0);
    WindowEnable(Ctl(page, passId), index > 0);
}

// Keeps the selected index, not the name, across a refill. Only named profiles are added, so an
// entry's index is not its slot number when an earlier slot has no name.
void AdProfileComboFill(UiWindow combo)
{
    int keep = ComboIndex(combo);
    ComboClear(combo);
    ComboAddString(combo, "Standardprofil verwenden");
    for (int i = 0; i < 8; i++) {
        char name[160];
        if (AdGetProfileName(i, name, sizeof name))
            ComboAddString(combo, name);
    }
    // With nothing selected before, the first entry ("Standardprofil verwenden") is selected.
    ComboSetIndex(combo, keep < 0 ? 0 : keep);
}

// The login and AD-profile lists are enabled only for "Server-API 2.0", entry 1 of the server type
// list.
void WebServerTypeApply(ConfigPage* page)
{
    int api = ComboIndex(Ctl(page, 17)) == 1;
    WindowEnable(Ctl(page, 18), api);
    WindowEnable(Ctl(page, 16), api);
}

// The section is set before any binding is read, because all web bindings resolve to it.
void WebConfigPageLoad(ConfigPage* page)
{
    snprintf(page->section, sizeof page->section, "http%02d", page->slot);
    page->loading++;
    for (int i = 0; i < page->bindingCount; i++)
        LoadBinding(page, page->bindings[i]);
    char dsn[256] = "";
    ProfileGetString(page->section, "dsn", dsn, sizeof dsn);
    // The DSN name is not in the binding table; DataSourceSelect and DataSourceChosen store it by
    // name, not by index.
    DataSourceSelect(page, 60, dsn, 61, 62);
    WebServerTypeApply(page);
    page->loading--;
    ProfileCleanSection(page->section);
    SlotButtonsMark(page);
}

// A pending restart is done first, so the test reaches the server with the settings just edited.
void WebServerTest(ConfigPage* page)
{
    if (!ServerRunning()) {
        MsgBox(page->window, "Der ORVABOX-Server ist nicht aktiv.", "Webserver-Test", MB_OK | MB_ICONWARNING);
        return;
    }
    if (page->changed & 1) {
        RestartPart(page);
        page->changed = 0;
    }
    char host[160] = "", port[32] = "";
    ProfileGetString(page->section, "host", host, sizeof host);
    ProfileGetString(page->section, "port", port, sizeof port);
    char url[256];
    snprintf(url, sizeof url, "http%s://%s:%s/", ProfileGetBool(page->section, "usessl") ? "s" : "",
             host[0] ? host : "127.0.0.1", port);
    if (ConfigOpenUrlHook) {
        ConfigOpenUrlHook(url);
        return;
    }
    GError* error = nullptr;
    GtkWidget* top = gtk_widget_get_toplevel(page->window);
    // The page's top-level window is the parent when there is one.
    if (!gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, url, GDK_CURRENT_TIME, &error)) {
        LogPrintf("cannot open %s: %s", url, error ? error->message : "");
        g_clear_error(&error);
    }
}

// changed is saved and put back around the load, so a restart still pending from the previous slot
// is done when the page is left.
void SlotChosen(ConfigPage* page, int slot, void (*load)(ConfigPage*))
{
    int changed = page->changed;
    page->slot = slot;
    load(page);
    page->changed = changed;
}

void WebPageCommand(int id, UiWindow, void* user)
{
    ConfigPage* page = (ConfigPage*)user;
    if (!PageActive(page))
        return;
    // Slot buttons are IDC_CFG_SLOT to IDC_CFG_SLOT + 7; the offset is the slot.
    if (id >= IDC_CFG_SLOT && id < IDC_CFG_SLOT + 8) {
        SlotChosen(page, id - IDC_CFG_SLOT, WebConfigPageLoad);
        return;
    }
    switch (id) {
    case 25:
        WebServerTest(page);
        return;
    // The edit is set inside a load, so its signal does not store docroot as a string; it is then
    // written as a path and the page is marked.
    case 13: {
        char path[1024] = "";
        ProfileGetString(page->section, "docroot", path, sizeof path);
        if (FolderDialog(page->window, "Dokumentenpfad für Web-Server-Dateien", path, sizeof path)) {
            page->loading++;
            WindowSetText(Ctl(page, 21), path);
            page->loading--;
            ProfileWritePath(page->section, "docroot", path);
            page->changed |= 1;
        }
        return;
    }
    // A DSN change marks the page itself, since the DSN has no binding.
    case 60:
        DataSourceChosen(page, 60, page->section, "dsn", 61, 62);
        page->changed |= 1;
        return;
    }
    const Binding* b = FindBinding(page, id);
    if (!b)
        return;
    WriteBinding(page, *b);
    if (id == 17)
        WebServerTypeApply(page);
}

// Runs on every change of popup-shown and acts only when the list opens. It refills the AD profile
// names then, so names edited on the AD page appear; the loading count keeps the refill from being
// written.
void AdComboPopup(GObject* combo, GParamSpec*, gpointer)
{
    gboolean shown = FALSE;
    g_object_get(combo, "popup-shown", &shown, nullptr);
    if (!shown)
        return;
    // Only the web page has this list, so its page is used directly.
    ConfigPage* page = &g_pages[PAGE_WEB];
    page->loading++;
    AdProfileComboFill(GTK_WIDGET(combo));
    page->loading--;
}

// w is half the page width less one unit; with g_half 29, the edits start at 6 and are 23 units
// wide.
void WebConfigPageCreate(ConfigPage* page)
{
    UiWindow p = page->window;
    int w = g_half - 1;
    SlotButtonsCreate(page, "Host #", 2);
    RowLabel(p, "Port", 1, 5, 5, 0);
    SetMaxLength(CreateEditNumber(p, 22, "", 6, 5, 3.5, 1.8), 5);
    CreateCheckBox(p, 23, "SSL verwenden", 10, 5, 8, 1.8);
    CreateCheckBox(p, 24, "Extern zugänglich", 18, 5, 9, 1.8);
    CreateButton(p, 25, "Testen", 27, 5, 4, 1.8);
    RowLabel(p, "Hostname", 1, 7, 5, 1);
    SetMaxLength(Level(CreateEdit(p, 20, "", 6, 7, w - 5, 1.8), 1), 127);
    RowLabel(p, "Dok.pfad", 1, 9, 5, 1);
    Level(CreateEdit(p, 21, "", 6, 9, w - 10, 1.8), 1);
    Level(CreateButton(p, 13, "Suchen", w - 3, 9, 4, 1.8), 1);
    RowLabel(p, "DSN", 1, 12, 5, 1);
    DataSourcesFill(Level(CreateComboList(p, 60, "", 6, 12, w - 5, 1.8), 1), "<Standard-DSN verwenden>");
    RowLabel(p, "Benutzer", 1, 14, 5, 1);
    SetMaxLength(Level(CreateEdit(p, 61, "", 6, 14, w - 5, 1.8), 1), 127);
    RowLabel(p, "Passwort", 1, 16, 5, 1);
    SetMaxLength(Level(CreatePasswordEdit(p, 62, "", 6, 16, w - 5, 1.8), 1), 31);
    // Without this block, ids 16 to 18 do not exist; their bindings are then skipped on load and
    // write, and WebServerTypeApply finds null controls.
    if (HttpApiVersion() > 1) {
        RowLabel(p, "Servertyp", 1, 19, 5, 1);
        UiWindow type = Level(CreateComboList(p, 17, "", 6, 19, w - 5, 1.8), 1);
        ComboAddString(type, "Standard");
        ComboAddString(type, "Server-API 2.0");
        RowLabel(p, "Login", 1, 21, 5, 1);
        UiWindow login = Level(CreateComboList(p, 18, "", 6, 21, w - 5, 1.8), 1);
        ComboAddString(login, "Authentifizierung durch Webseite");
        ComboAddString(login, "Gemischte Authentifizierung (Webseite & IWA)");
        ComboAddString(login, "Integrierte Windows-Authentifizierung (IWA)");
        RowLabel(p, "AD-Profil", 1, 23, 5, 1);
        UiWindow ad = Level(CreateComboList(p, 16, "", 6, 23, w - 5, 1.8), 1);
        AdProfileComboFill(ad);
        if (ad)
            g_signal_connect(ad, "notify::popup-shown", G_CALLBACK(AdComboPopup), nullptr);
    }
    // The page opens on slot 0, section "http00".
    page->slot = 0;
    WebConfigPageLoad(page);
    UiSetCommandHandler(p, WebPageCommand, page);
}

// ---- Active Directory page ----

void AdPortHint(ConfigPage* page)
{
    // Port hint 636 with SSL and 389 without; AdPageCommand updates it on each SSL toggle.
    SetHint(Ctl(page, 22), ButtonIsChecked(Ctl(page, 23)) ? "636" : "389");
}

// Example: slot 2 gives section "ad02" and the name hint "AD-Profil #3".
void AdConfigPageLoad(ConfigPage* page)
{
    snprintf(page->section, sizeof page->section, "ad%02d", page->slot);
    char hint[32];
    snprintf(hint, sizeof hint, "AD-Profil #%d", page->slot + 1);
    SetHint(Ctl(page, 20), hint);
    page->loading++;
    for (int i = 0; i < page->bindingCount; i++)
        LoadBinding(page, page->bindings[i]);
    AdPortHint(page);
    page->loading--;
    ProfileCleanSection(page->section);
    SlotButtonsMark(page);
}

void AdPageCommand(int id, UiWindow, void* user)
{
    ConfigPage* page = (ConfigPage*)user;
    if (!PageActive(page))
        return;
    if (id >= IDC_CFG_SLOT && id < IDC_CFG_SLOT + 8) {
        SlotChosen(page, id - IDC_CFG_SLOT, AdConfigPageLoad);
        return;
    }
    const Binding* b = FindBinding(page, id);
    if (!b)
        return;
    WriteBinding(page, *b);
    if (id == 23)
        AdPortHint(page);
}

void AdConfigPageCreate(ConfigPage* page)
{
    UiWindow p = page->window;
    // With g_half 29, the edits are 23 units wide, starting at x 6.
    int a = g_half - 6;
    SlotButtonsCreate(page, "Profil #", 1);
    CreateCheckBox(p, 11, " Profil aktiv", 6, 5, a, 1.8);
    RowLabel(p, "Profilname", 1, 7, 5, 0);
    CreateEdit(p, 20, "", 6, 7, a, 1.8);
    RowLabel(p, "Server", 1, 9, 5, 0);
    UiWindow host = CreateEdit(p, 21, "", 6, 9, a, 1.8);
    SetMaxLength(host, 127);
    SetHint(host, "127.0.0.1");
    RowLabel(p, "Port", 1, 11, 5, 0);
    SetMaxLength(CreateEditNumber(p, 22, "", 6, 11, 3.5, 1.8), 5);
    CreateCheckBox(p, 23, " SSL verwenden", 10.5, 11, 8, 1.8);
    RowLabel(p, "Kontext", 1, 14, 5, 0);
    UiWindow base = CreateEdit(p, 24, "", 6, 14, a, 1.8);
    SetMaxLength(base, 127);
    SetHint(base, "Default Naming Context");
    RowLabel(p, "Filter", 1, 16, 5, 0);
    UiWindow filter = CreateEdit(p, 25, "", 6, 16, a, 1.8);
    SetMaxLength(filter, 127);
    SetHint(filter, "(&(objectClass=user)(objectCategory=person))");
    RowLabel(p, "Benutzer", 1, 19, 5, 0);
    SetMaxLength(CreateEdit(p, 26, "", 6, 19, a, 1.8), 127);
    RowLabel(p, "Passwort", 1, 21, 5, 0);
    // The profile keeps at most 31 characters of a secret: the edit takes no more, so what is
    // typed is what is stored.
    SetMaxLength(CreatePasswordEdit(p, 27, "", 6, 21, a, 1.8), 31);
    page->slot = 0;
    AdConfigPageLoad(page);
    UiSetCommandHandler(p, AdPageCommand, page);
}

// ---- Erweitert page ----

int AdapterIndex(ConfigPage* page, const AdapterRow& row)
{
    // Example: combo entry 3 is module 2. A missing combo gives -2, which the callers treat as no
    // module.
    return ComboIndex(Ctl(page, row.list)) - 1;  // -1: the empty entry
}

// Stores the module's path, or an empty one for the empty entry. The configure button is enabled
// only when ModuleConfigure with a null title returns nonzero.
void AdapterChosen(ConfigPage* page, const AdapterRow& row)
{
    int index = AdapterIndex(page, row);
    const char* path = index >= 0 ? ModuleListPath(row.kind, index) : nullptr;
    ProfileWritePath(row.section, "dll", path ? path : "");
    WindowEnable(Ctl(page, row.button), path && ModuleConfigure(path, nullptr));
}

// The title reads "<module name> Konfiguration".
void AdapterConfigure(ConfigPage* page, const AdapterRow& row)
{
    int index = AdapterIndex(page, row);
    const char* path = index >= 0 ? ModuleListPath(row.kind, index) : nullptr;
    if (!path)
        return;
    std::string title = std::string("<") + ModuleListName(row.kind, index) + "> Konfiguration";
    ModuleConfigure(path, title.c_str());
}

// Order: adapter lists and buttons, then the DSN list (30), then the binding table.
void ExtPageCommand(int id, UiWindow, void* user)
{
    ConfigPage* page = (ConfigPage*)user;
    if (!PageActive(page))
        return;
    for (const AdapterRow& row : kAdapterRows) {
        if (id == row.list) {
            AdapterChosen(page, row);
            return;
        }
        if (id == row.button) {
            AdapterConfigure(page, row);
            return;
        }
    }
    if (id == 30) {
        DataSourceChosen(page, 30, "odbc", "dsn", 31, 32);
        return;
    }
    const Binding* b = FindBinding(page, id);
    if (!b)
        return;
    WriteBinding(page, *b);
    if (id == 55)
        WindowEnable(Ctl(page, 56), ButtonIsChecked(Ctl(page, 55)));
    if (id == 70)
        WindowEnable(Ctl(page, 71), ButtonIsChecked(Ctl(page, 70)));
}

// e is the left column's width and r the right column's start; with 60 units and g_half 29, e is
// 28 and r is 31.
void ExtConfigPageCreate(ConfigPage* page, int pageWidthUnits)
{
    UiWindow p = page->window;
    int e = g_half - 1;
    int r = pageWidthUnits - e - 1;
    static const char* labels[3] = {"Erkenner", "Eingabe", "Ausgabe"};
    bool anyScanned = false;
    for (int kind = 0; kind < MODULE_KINDS; kind++)
        anyScanned = anyScanned || ModuleListCount(kind) > 0;
    // Modules are scanned only when no module list has any entry yet.
    if (!anyScanned)
        ModuleScan();
    for (int i = 0; i < 3; i++) {
        const AdapterRow& row = kAdapterRows[i];
        RowLabel(p, labels[i], 1, 2 + 2 * i, 6.5, 0);
        UiWindow combo = CreateComboList(p, row.list, "", 7.5, 2 + 2 * i, e - 14.5, 1.8);
        UiWindow button = CreateButton(p, row.button, "Konfigurieren", e - 6, 2 + 2 * i, 7, 1.8);
        WindowEnable(button, 0);
        ComboAddString(combo, "");
        char current[1024] = "";
        ProfileGetPath(row.section, "dll", current, sizeof current);
        int selected = 0;
        for (int m = 0; m < ModuleListCount(row.kind); m++) {
            ComboAddString(combo, ModuleListName(row.kind, m));
            // The stored path is compared case-insensitively, and the first match wins; m + 1
            // skips the empty entry at index 0.
            if (!selected && current[0] && strcasecmp(current, ModuleListPath(row.kind, m)) == 0)
                selected = m + 1;
        }
        ComboSetIndex(combo, selected);
        if (selected)
            WindowEnable(button, ModuleConfigure(ModuleListPath(row.kind, selected - 1), nullptr));
    }
    RowLabel(p, "Standard-DSN", 1, 10, 6.5, 0);
    DataSourcesFill(CreateComboList(p, 30, "", 7.5, 10, e - 6.5, 1.8), "<Keine Datenquelle>");
    RowLabel(p, "Benutzer", 1, 12, 6.5, 0);
    CreateEdit(p, 31, "", 7.5, 12, e - 6.5, 1.8);
    RowLabel(p, "Passwort", 1, 14, 6.5, 0);
    SetMaxLength(CreatePasswordEdit(p, 32, "", 7.5, 14, e - 6.5, 1.8), 31);
    CreateCheckBox(p, 60, "Bei Beendigung der Dialogbehandlung nicht nachfragen", 1, 18, e, 1.8);
    CreateCheckBox(p, 61, "Clientverbindungen von externer IP-Adresse erlauben", 1, 20, e, 1.8);
    CreateCheckBox(p, 55, " Systemzeit mit folgendem SNTP-Server synchronisieren:", 1, 28, e, 1.8);
    SetMaxLength(CreateEdit(p, 56, "", 1, 30, e, 1.8), 255);
    CreateCheckBox(p, 70, " WebRTC-Server aktiv (experimentell)", r, 5, e, 1.8);
    CreateLabel(p, 0, "Port", r, 7, 4, 1.8);
    UiWindow port = CreateEditNumber(p, 71, ">", r + 4, 7, 3.6, 1.8);
    SetMaxLength(port, 5);
    SetHint(port, "8888");

    // All controls are filled inside one load, and the handler is installed after it.
    page->loading++;
    for (int i = 0; i < page->bindingCount; i++)
        LoadBinding(page, page->bindings[i]);
    char dsn[256] = "";
    ProfileGetString("odbc", "dsn", dsn, sizeof dsn);
    DataSourceSelect(page, 30, dsn, 31, 32);
    WindowEnable(Ctl(page, 56), ButtonIsChecked(Ctl(page, 55)));
    WindowEnable(Ctl(page, 71), ButtonIsChecked(Ctl(page, 70)));
    page->loading--;
    UiSetCommandHandler(p, ExtPageCommand, page);
}

// ---- panel ----

void PanelActivated(UiWindow, int shown)
{
    // Showing or hiding the panel acts on the current page, as a tab switch does.
    if (g_current >= 0)
        PageActivate(&g_pages[g_current], shown);
}

// A switch to the page already current, or to a tab beyond the pages, is ignored. The old page is
// left first, so its pending restart is done before the new page is shown.
void NotebookSwitched(GtkNotebook*, GtkWidget*, guint index, gpointer)
{
    if ((int)index == g_current || (int)index >= g_pageCount)
        return;
    if (g_current >= 0)
        PageActivate(&g_pages[g_current], 0);
    g_current = (int)index;
    PageActivate(&g_pages[g_current], 1);
}

// Resets all state, so the next ConfigPanelCreate builds the panel anew.
void PanelDestroyed(GtkWidget*, gpointer)
{
    g_panel = nullptr;
    g_notebook = nullptr;
    g_current = -1;
    g_pageCount = 0;
    memset(g_pages, 0, sizeof g_pages);
}

}  // namespace

// GTK emits switch-page only when the page changes. For the page already shown, the handler is
// called directly, which at creation turns g_current from -1 into 0.
void ConfigPanelSelectTab(int index)
{
    if (!g_notebook || index < 0 || index >= g_pageCount)
        return;
    if (gtk_notebook_get_current_page(GTK_NOTEBOOK(g_notebook)) != index)
        gtk_notebook_set_current_page(GTK_NOTEBOOK(g_notebook), index);  // the switch handler follows
    else
        NotebookSwitched(GTK_NOTEBOOK(g_notebook), nullptr, (guint)index, nullptr);
}

UiWindow ConfigPanelPage(int index)
{
    return index >= 0 && index < g_pageCount ? g_pages[index].window : nullptr;
}

int ConfigPanelTabCount(void)
{
    return g_pageCount;
}

// Returns the existing panel, or null when the area is missing or no wider than 10 px or no taller
// than 5 px.
UiWindow ConfigPanelCreate(UiWindow mainWindow, const PanelRect* area)
{
    if (g_panel)
        return g_panel;
    if (!area || area->width <= 10 || area->height <= 5)
        return nullptr;
    UiWindow panel = PanelPlace(mainWindow, area);
    if (!panel)
        return nullptr;
    GtkWidget* notebook = gtk_notebook_new();
    if (!notebook) {
        MsgBoxError(MB_OK, "Debug", errno, "CreateWindowEx:");
        gtk_widget_destroy(panel);
        return nullptr;
    }
    // The notebook is 10 px narrower and 5 px shorter than the area, placed 5 px in from the left.
    gtk_widget_set_size_request(notebook, area->width - 10, area->height - 5);
    gtk_fixed_put(GTK_FIXED(panel), notebook, 5, 0);
    g_panel = panel;
    g_notebook = notebook;

    // The pages take the notebook's area less its tab row and frame.
    int pageWidth = area->width - 10 - 4;
    // Example: an area of 620 x 400 gives pages of 606 x 361; the height never goes below 12.
    int pageHeight = area->height - 5 - 34;
    if (pageHeight < 12)
        pageHeight = 12;
    int widthUnits = pageWidth / UI_UNIT;
    g_half = (widthUnits - 2) / 2;

    static const char* titles[PAGE_COUNT] = {"E-Mail", "Webserver", "Active Directory", "Erweitert"};
    // The Erweitert page exists only above UI level 0.
    g_pageCount = UiLevelGet() > 0 ? 4 : 3;
    for (int i = 0; i < g_pageCount; i++) {
        ConfigPage* page = &g_pages[i];
        // Zeroes changed, loading, slot and section before use.
        memset(page, 0, sizeof *page);
        page->index = i;
        page->window = UiPanelNew(nullptr, pageWidth, pageHeight);
        gtk_notebook_append_page(GTK_NOTEBOOK(notebook), page->window, gtk_label_new(titles[i]));
    }
    g_pages[PAGE_MAIL].bindings = kMailBindings;
    g_pages[PAGE_MAIL].bindingCount = (int)(sizeof kMailBindings / sizeof kMailBindings[0]);
    g_pages[PAGE_MAIL].changeLog = "SMTP module config changed";
    g_pages[PAGE_MAIL].stopCommand = CmdSmtpStop;
    g_pages[PAGE_MAIL].startCommand = CmdSmtpStart;
    g_pages[PAGE_WEB].bindings = kWebBindings;
    g_pages[PAGE_WEB].bindingCount = (int)(sizeof kWebBindings / sizeof kWebBindings[0]);
    g_pages[PAGE_WEB].changeLog = "HTTP module config changed";
    g_pages[PAGE_WEB].stopCommand = CmdHttpStop;
    g_pages[PAGE_WEB].startCommand = CmdHttpStart;
    g_pages[PAGE_AD].bindings = kAdBindings;
    g_pages[PAGE_AD].bindingCount = (int)(sizeof kAdBindings / sizeof kAdBindings[0]);
    g_pages[PAGE_AD].changeLog = "AD module config changed";
    g_pages[PAGE_AD].stopCommand = CmdAdStop;
    g_pages[PAGE_AD].startCommand = CmdAdStart;
    // No change log and no restart commands for this page.
    g_pages[PAGE_EXT].bindings = kExtBindings;
    g_pages[PAGE_EXT].bindingCount = (int)(sizeof kExtBindings / sizeof kExtBindings[0]);

    // Each Create function builds its page, fills it from the profile and then installs its
    // handler.
    MailConfigPageCreate(&g_pages[PAGE_MAIL]);
    WebConfigPageCreate(&g_pages[PAGE_WEB]);
    AdConfigPageCreate(&g_pages[PAGE_AD]);
    if (g_pageCount > PAGE_EXT)
        ExtConfigPageCreate(&g_pages[PAGE_EXT], widthUnits);
    for (int i = 0; i < g_pageCount; i++)
        FitControlsToText(g_pages[i].window);

    gtk_widget_show_all(panel);
    UiLevelApply();
    gtk_widget_hide(panel);  // shown by the main window
    // Connected after the pages were appended, so appending them never called NotebookSwitched;
    // ConfigPanelSelectTab(0) makes page 0 current instead.
    g_signal_connect(notebook, "switch-page", G_CALLBACK(NotebookSwitched), nullptr);
    g_signal_connect(panel, "destroy", G_CALLBACK(PanelDestroyed), nullptr);
    PanelSetActivate(panel, PanelActivated);
    ConfigPanelSelectTab(0);
    return panel;
}
