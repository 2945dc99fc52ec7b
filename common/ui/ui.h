// Window helpers for the console, the watchdog's control window and the mail test: every
// window is built in code from these factories on a grid of 12-pixel layout units with one
// shared font. GTK 3 underneath: a "window" is a GtkWidget*, a parent that takes controls is
// a GtkFixed (UiPanelNew), and a control's id is kept on the widget (UiControlId).
#pragma once

#include <gtk/gtk.h>
#include <stddef.h>
#include <stdint.h>

typedef GtkWidget* UiWindow;

// Layout unit in pixels; a control at (x, y, w, h) units gets left x*12+1, top y*12+1,
// width w*12-2, height h*12-2, each truncated toward zero.
enum { UI_UNIT = 12 };
double GridUnitsX(int pixels);
double GridUnitsY(int pixels);

// Text arguments below 0x10000 are icon resource ids (UI_ICON(id)).
#define UI_ICON(id) ((const char*)(uintptr_t)(id))
int UiIsIconId(const char* text);

// Call once before any other helper (gtk_init plus the compact style sheet). 1 when a display
// is there, 0 otherwise.
int UiInit(int* argc, char*** argv);

// A GtkFixed of the given pixel size that takes factory controls; put into a parent container
// when one is given.
UiWindow UiPanelNew(UiWindow parent, int width, int height);
int UiControlId(UiWindow control);
void UiSetControlId(UiWindow control, int id);  // for a window not made by a factory
UiWindow UiFindControl(UiWindow parent, int id);  // a descendant with that id, or NULL

// Starts a new group of toggle buttons with this one: the toggle buttons of one parent form
// one group (pressing one releases the others) until a button starts a new group.
void WindowSetGroup(UiWindow window);

// Shared fonts (Pango descriptions, kept for the process's life).
const PangoFontDescription* UiFont(void);
const PangoFontDescription* UiFontBold(void);
const PangoFontDescription* UiFontFixed(void);
void DialogBackColor(GdkRGBA* out);
// The head of a dialog window: dialog background, a white band over the top 48 pixels, the
// icon (when given) at (8, 8) and the text (when not empty) wrapped to width at (x, y).
void UiPaintHeader(GtkWidget* area, cairo_t* cr, GdkPixbuf* icon, const char* text, int x, int y, int width);

// Control factories: (parent, id, text, x, y, w, h) in layout units.
UiWindow CreateButton(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateComboList(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateComboEdit(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateLabel(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateStatic(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateGroupLine(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateCheckBox(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateToggleButton(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateEdit(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateEditNumber(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateEditMultiline(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateSpinEdit(UiWindow parent, int id, const char* text, double x, double y, double w, double h,
                        int low, int high);
UiWindow CreatePasswordEdit(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateGroupBox(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateDatePicker(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateTimePicker(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
UiWindow CreateProgressBar(UiWindow parent, int id, const char* text, double x, double y, double w, double h);
// The edit (or the entry inside the control) selects its whole text whenever it gains the
// focus, by the keyboard or by a click.
void EditSelectOnFocus(UiWindow edit);
// The values of the date picker (month 1..12; today when made) and the time picker
// (00:00:00 when made); 1 when valid.
int DatePickerGet(UiWindow picker, int* year, int* month, int* day);
int DatePickerSet(UiWindow picker, int year, int month, int day);
int TimePickerGet(UiWindow picker, int* hour, int* minute, int* second);
int TimePickerSet(UiWindow picker, int hour, int minute, int second);

// A control's command: the console's handler receives (control id, control) on a click,
// a toggle, a changed selection or an edit's changed text.
// The handler of the nearest ancestor that has one is called. Changes made through these
// helpers (WindowSetText, ButtonSetChecked, ComboSelectString, the picker setters) are not
// reported; a toggle button reports only when it goes down.
typedef void (*UiCommandHandler)(int id, UiWindow control, void* user);
void UiSetCommandHandler(UiWindow parent, UiCommandHandler handler, void* user);

int AddToolTip(UiWindow parent, UiWindow control, const char* text);

// Message boxes: type is a MB_* style (buttons and icon); results IDOK, IDCANCEL, IDYES, IDNO.
enum {
    MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNOCANCEL = 0x3, MB_YESNO = 0x4,
    MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20, MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40,
};
enum { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7, IDTIMEOUT = 32000 };
int MsgBox(UiWindow owner, const char* text, const char* caption, unsigned type);
int MsgBoxTimeout(UiWindow owner, const char* text, const char* caption, unsigned type, unsigned milliseconds);
int MsgBoxPrintf(unsigned type, const char* caption, const char* format, ...) __attribute__((format(printf, 3, 4)));
int MsgBoxError(unsigned type, const char* caption, int error, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Tests answer message boxes without a user: a hook that returns the button "pressed" (0: show it).
typedef int (*UiMsgBoxHook)(const char* text, const char* caption, unsigned type);
void UiSetMsgBoxHook(UiMsgBoxHook hook);

int WindowRectSave(UiWindow window, const char* valueName);
int WindowRectRestore(UiWindow window, const char* valueName, unsigned flags);
// The placing rule of WindowRectRestore on a virtual screen (vx, vy, vw, vh), with its log
// lines; bit 0 of the result: the position changed, bit 1: the size changed.
int UiFitRect(int* x, int* y, int* width, int* height, int vx, int vy, int vw, int vh);

int FileOpenDialog(UiWindow owner, const char* title, const char* filter, char* path, size_t size);
int FileSaveDialog(UiWindow owner, const char* title, const char* filter, char* path, size_t size);
int FolderDialog(UiWindow owner, const char* title, char* path, size_t size);
// The folder FolderDialog starts in for a path: empty, the current folder; absolute, as it
// is; else under the program folder ('\\' taken as '/'). 0 when it does not fit.
int UiFolderStart(const char* path, char* out, size_t size);

void PumpMessages(UiWindow dialog);
int ButtonIsChecked(UiWindow control);
void ButtonSetChecked(UiWindow control, int checked);
int WindowGetInt(UiWindow control);
int WindowGetText(UiWindow control, char* out, size_t size);
void WindowSetText(UiWindow control, const char* text);
int ComboSelectString(UiWindow combo, const char* text);
void ComboAddString(UiWindow combo, const char* text);
void WindowSetTextIfChanged(UiWindow window, const char* text);
void WindowShow(UiWindow window, int flag);
void WindowEnable(UiWindow window, int flag);
void EditSetWritable(UiWindow edit, int flag);
void WindowMoveBy(UiWindow window, int dx, int dy);

void UiSetModule(const char* iconFolder);
const char* UiModule(void);
GdkPixbuf* UiLoadIcon(int id, int size);  // icon <id>.png of the resource folder, NULL when missing

void UiLevelRegister(UiWindow window, int level);
void UiLevelSet(int level);
int UiLevelGet(void);
void UiLevelApply(void);

int IsAbsolutePath(const char* path);

// The wait window: shown on the GUI thread (GTK is single-threaded); the caller's work runs on
// a worker thread and the caller pumps with PumpMessages while WaitWindowAlive.
UiWindow WaitWindowShow(const char* title, const char* text, int cancel);
int WaitWindowAlive(UiWindow window);
void WaitWindowClose(UiWindow window);
