// A stand-in for the server in plug-in and support-library tests: a DialogRecord whose
// function-table slots each call a handler the test scripts. A slot without a handler
// fails the test when it is called, so a test also shows what a dialog must not do.
// The database slots can pass through to the real ODBC layer, the mail slots to the
// real mail module (spool files in a folder of the test), the fax slots to the real
// fax module on data the test hands in.
//
//   fakeserver::FakeServer fs;
//   fs.UseDatabase(dbtest::DbEnv::Get().SqliteDsn());
//   fs.RecordSay();
//   fs.h.GetDtmfWait = [](DialogRecord*, int) { return '5'; };
//   Start(fs.Rec());
//   EXPECT_EQ(fs.Said(), (std::vector<std::string>{...}));
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "dialogapi.h"

namespace fakeserver {

// One handler per slot, with the slot's own signature.
struct Handlers {
#define FAKESERVER_HANDLER(n) std::function<std::remove_pointer_t<n##Fn>> n;
    DIALOG_API_FUNCTIONS(FAKESERVER_HANDLER)
#undef FAKESERVER_HANDLER
};

// Index of each slot in the table's order, for Calls().
enum Slot {
#define FAKESERVER_SLOT(n) Slot##n,
    DIALOG_API_FUNCTIONS(FAKESERVER_SLOT)
#undef FAKESERVER_SLOT
    SlotCount
};

class FakeServer {
public:
    // A record as the server prepares it: version, size, CheckVersion, name "test",
    // no ODBC connection, recognition or fax slot (-1), SilenceMs -1. Memory slots pass
    // to malloc/strdup/free; every other slot has no handler.
    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    DialogRecord* Rec() { return &rec_; }
    // Scripted handlers; an empty one fails the test when its slot is called.
    Handlers h;

    // Database slots through the ODBC layer on a new connection to the data source
    // (record's odbc = the connection). False when it cannot connect.
    bool UseDatabase(const char* dsn);
    // The data source is down: DbQuery gives -1 and DbExec 0, as the server does
    // without a connection.
    void DatabaseDown();

    // Say appends each text to Said() and returns result.
    void RecordSay(int result = 1);
    std::vector<std::string> Said() const;
    void ClearSaid();

    // Mail slots through the mail module; MailSend spools into the folder (made when
    // missing). MailFiles lists the spooled files, oldest name first.
    void UseMail(const std::string& folder);
    std::vector<std::string> MailFiles() const;

    // The dialog's fax buffer holds the data: FaxConvertSlot of the record's faxSlot
    // converts it through the fax module; FaxConvert passes to the module too.
    void UseFax(const std::vector<uint8_t>& data);

    // Handlers that do nothing and report success for WaitPrompt, SetOutputVolume,
    // FlushDtmf, CallResultText and the directory slots (no directory: 0).
    void AllowQuietSlots();

    // How often a slot was called.
    int Calls(Slot slot) const { return calls_[slot].load(); }
    uint32_t CheckedVersion() const { return checkedVersion_; }
    uint32_t CheckedSize() const { return checkedSize_; }

    // The fake that serves calls of slots without a record (the newest alive).
    static FakeServer* Current();
    // Used by the slot trampolines.
    void Count(int slot) { calls_[slot]++; }
    static FakeServer* Of(DialogRecord* rec);

private:
    DialogRecord rec_;
    int conn_ = -1;
    std::string mailFolder_;
    std::vector<uint8_t> fax_;
    mutable std::mutex mutex_;
    std::vector<std::string> said_;
    std::atomic<int> calls_[SlotCount] = {};
    uint32_t checkedVersion_ = 0;
    uint32_t checkedSize_ = 0;
    FakeServer* previous_ = nullptr;

    static void CheckVersionThunk(DialogRecord* rec, uint32_t version, uint32_t size);
};

// Name of a slot ("Say").
const char* SlotName(int slot);

}  // namespace fakeserver
