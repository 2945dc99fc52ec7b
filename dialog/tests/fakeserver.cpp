#include "fakeserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "fax.h"
#include "mailmsg.h"
#include "mailstate.h"
#include "odbc.h"

namespace fakeserver {

namespace {

// Built from the same macro list, in the same order as the Slot constants, so kSlotNames[SlotX]
// names slot X. The static_assert stops the build when the two counts differ.
const char* const kSlotNames[] = {
#define FAKESERVER_NAME(n) #n,
    DIALOG_API_FUNCTIONS(FAKESERVER_NAME)
#undef FAKESERVER_NAME
};
static_assert(sizeof kSlotNames / sizeof kSlotNames[0] == SlotCount, "one name per slot");

// Fakes are kept in construction order, so back() is the newest one; each destructor removes its
// own entry.
std::mutex g_liveLock;
std::vector<FakeServer*> g_live;

// The fake a call belongs to: the record's own, else the newest (slots without a record).
template <class... A> FakeServer* OwnerOf(DialogRecord* rec, A...)
{
    // This overload wins when the first argument is a DialogRecord*. A record that belongs to no
    // live fake still falls back to the newest fake.
    FakeServer* s = FakeServer::Of(rec);
    return s ? s : FakeServer::Current();
}
template <class... A> FakeServer* OwnerOf(A...)
{
    return FakeServer::Current();
}

// The function placed in a slot: counts the call and runs the slot's handler, or fails
// the test when there is none.
template <class Fn, auto Member, int Index> struct Thunk;
// Splits the slot's function pointer type into its result R and arguments A. Member selects the
// handler in Handlers, and Index selects the counter and the name.
template <class R, class... A, auto Member, int Index> struct Thunk<R (*)(A...), Member, Index> {
    static R Call(A... a)
    {
        FakeServer* s = OwnerOf(a...);
        if (!s) {
            ADD_FAILURE() << "dialog API slot " << kSlotNames[Index] << " called without a fake server";
            // A value-initialized R gives the code under test 0 or nullptr, so it carries on after
            // the recorded failure.
            if constexpr (!std::is_void_v<R>)
                return R{};
            else
                return;
        }
        // The call is counted before the handler is checked, so unexpected calls also show in the
        // counts.
        s->Count(Index);
        auto& handler = s->h.*Member;
        if (!handler) {
            ADD_FAILURE() << "unexpected call of dialog API slot " << kSlotNames[Index];
            if constexpr (!std::is_void_v<R>)
                return R{};
            else
                return;
        }
        return handler(a...);
    }
};

}  // namespace

const char* SlotName(int slot)
{
    return slot >= 0 && slot < SlotCount ? kSlotNames[slot] : "?";
}

FakeServer::FakeServer()
{
    // Zeroing first leaves every field not set below at 0; the -1 values mark the recognition, fax
    // slot, database and connection handles as absent.
    memset(&rec_, 0, sizeof rec_);
    rec_.version = DIALOG_VERSION;
    rec_.size = sizeof(DialogRecord);
    rec_.CheckVersion = CheckVersionThunk;
    snprintf(rec_.name, sizeof rec_.name, "test");
    rec_.recognition = -1;
    rec_.faxSlot = -1;
    rec_.odbc = -1;
    rec_.SilenceMs = -1;
    for (auto& c : rec_.connections)
        c.handle = -1;
// Binds each slot n to the thunk instantiated for that slot's type, its handler member and its
// index.
#define FAKESERVER_BIND(n) rec_.api.n = &Thunk<n##Fn, &Handlers::n, Slot##n>::Call;
    DIALOG_API_FUNCTIONS(FAKESERVER_BIND)
#undef FAKESERVER_BIND
    h.MemAlloc = [](size_t size) { return malloc(size); };
    h.MemStrdup = [](const char* text) { return text ? strdup(text) : nullptr; };
    h.MemFree = [](void* p) { free(p); };
    // Registration comes last, so Current and Of only ever see a fully set up record.
    std::lock_guard<std::mutex> lock(g_liveLock);
    g_live.push_back(this);
}

FakeServer::~FakeServer()
{
    {
        std::lock_guard<std::mutex> lock(g_liveLock);
        g_live.erase(std::remove(g_live.begin(), g_live.end(), this), g_live.end());
    }
    // conn_ is only non-negative after a successful UseDatabase; DatabaseDown leaves it open for
    // this release.
    if (conn_ >= 0)
        OdbcRelease(conn_);
}

FakeServer* FakeServer::Current()
{
    std::lock_guard<std::mutex> lock(g_liveLock);
    return g_live.empty() ? nullptr : g_live.back();
}

FakeServer* FakeServer::Of(DialogRecord* rec)
{
    std::lock_guard<std::mutex> lock(g_liveLock);
    for (FakeServer* s : g_live)
        if (&s->rec_ == rec)
            return s;
    return nullptr;
}

void FakeServer::CheckVersionThunk(DialogRecord* rec, uint32_t version, uint32_t size)
{
    // Calls with a record that no live fake owns are ignored.
    if (FakeServer* s = Of(rec)) {
        s->checkedVersion_ = version;
        s->checkedSize_ = size;
    }
}

// On a failed init or connect it returns false and leaves the database handlers as they were.
bool FakeServer::UseDatabase(const char* dsn)
{
    if (OdbcInit() != 1)
        return false;
    conn_ = OdbcConnect(dsn, nullptr, nullptr);
    if (conn_ < 0)
        return false;
    rec_.odbc = conn_;
    // As the server does: without a connection a query fails.
    h.DbQuery = [](DialogRecord* rec, const char* sql, const char* const* params, int count) {
        return rec->odbc < 0 ? -1 : OdbcQuery(rec->odbc, sql, params, count);
    };
    h.DbExec = [](DialogRecord* rec, const char* sql, const char* const* params, int count) {
        return rec->odbc < 0 ? 0 : OdbcExec(rec->odbc, sql, params, count);
    };
    h.DbClose = OdbcClose;
    h.DbGetString = OdbcGetString;
    h.DbGetText = OdbcGetText;
    h.DbGetInt = OdbcGetInt;
    h.DbGetDouble = OdbcGetDouble;
    h.DbGetUInt = OdbcGetUInt;
    h.DbSetText = OdbcSetText;
    h.DbFetch = OdbcFetch;
    return true;
}

void FakeServer::DatabaseDown()
{
    // Only the record's handle is cleared; conn_ stays open until the destructor releases it.
    rec_.odbc = -1;
    h.DbQuery = [](DialogRecord*, const char*, const char* const*, int) { return -1; };
    h.DbExec = [](DialogRecord*, const char*, const char* const*, int) { return 0; };
}

void FakeServer::RecordSay(int result)
{
    // A null text is stored as "(null)". The mutex keeps said_ consistent with Said and ClearSaid.
    h.Say = [this, result](DialogRecord*, const char* text) {
        std::lock_guard<std::mutex> lock(mutex_);
        said_.push_back(text ? text : "(null)");
        return result;
    };
}

std::vector<std::string> FakeServer::Said() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, so callers can keep it while more texts are recorded.
    return said_;
}

void FakeServer::ClearSaid()
{
    std::lock_guard<std::mutex> lock(mutex_);
    said_.clear();
}

void FakeServer::UseMail(const std::string& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    mailFolder_ = folder;
    // A trailing slash is added so the spool folder can be used directly as a path prefix.
    if (!mailFolder_.empty() && mailFolder_.back() != '/')
        mailFolder_ += '/';
    MailSpoolSetFolder(mailFolder_.c_str());
    h.MailCreate = MailCreate;
    h.MailAddPart = MailAddPart;
    h.MailSend = MailSend;
    h.MailFree = MailFree;
}

std::vector<std::string> FakeServer::MailFiles() const
{
    std::vector<std::string> files;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(mailFolder_, ec))
        if (e.is_regular_file())
            files.push_back(e.path().string());
    // Directory order is unspecified, so the list is sorted to give tests a stable order.
    std::sort(files.begin(), files.end());
    return files;
}

void FakeServer::UseFax(const std::vector<uint8_t>& data)
{
    fax_ = data;
    // An already chosen slot is kept. The handler answers 0 for any other slot index, or when no
    // fax data was given.
    if (rec_.faxSlot < 0)
        rec_.faxSlot = 0;
    h.FaxConvertSlot = [this](int index, const char* path, int flags, int* pageCount) {
        if (index != rec_.faxSlot || fax_.empty())
            return 0;
        return FaxConvert(fax_.data(), (long long)fax_.size(), path, flags, pageCount);
    };
    h.FaxConvert = FaxConvert;
}

void FakeServer::AllowQuietSlots()
{
    // Fixed results that let the code pass through these slots without each test setting a
    // handler.
    h.WaitPrompt = [](DialogRecord*) {};
    h.SetOutputVolume = [](DialogRecord*, int) {};
    h.FlushDtmf = [](DialogRecord*) {};
    h.CallResultText = [](int) { return ""; };
    h.DialogAdGetAttribute = [](DialogRecord*, const char*, const char*, char*, int) { return 0; };
    h.DialogAdSearch = [](DialogRecord*, struct AdSearchResult*, int, const char*, const char*) { return 0; };
    h.DialogAdStatus = [](DialogRecord*) { return -3; };
}

}  // namespace fakeserver
