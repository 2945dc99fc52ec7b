// The call log: new rows, updates and deletes of the row a dialog wrote, also when
// other dialogs wrote rows in the same second.
#include "supportfixture.h"

using supporttest::Contact;
using supporttest::SupportTest;

namespace {

// Pins the clock so every row written in a test gets the same time, and therefore the same sortid.
TimeValue FixedNow()
{
    return 0x5F000000u;  // sortid a0ffffff
}

TEST_F(SupportTest, NewRowCarriesTheDesignedFields)
{
    TimeSetNowHook(FixedNow);
    snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0301");
    ContactRecord c = Contact("u1", "20", "", "Kurz", "c1");
    snprintf(c.firstname1, sizeof c.firstname1, "Eva");
    // With no sortid given a new row is inserted; the returned sortid is the complement of the
    // time, ~0x5F000000 = 0xA0FFFFFF, stored as the text a0ffffff.
    uint32_t s = WriteLogfileEntry(Rec(), 0, &c, "Anrufbeantworter", "0a_20_1.mp3", 0);
    EXPECT_EQ(s, ~0x5F000000u);
    char when[32];
    TimeFormatStrftime(FixedNow(), when, sizeof when, "%d.%m.%Y %H:%M:%S");
    // called joins first and last name with a blank, and the file name is split at its dot into
    // record 0a_20_1 and rec_ext mp3.
    EXPECT_EQ(Sql("SELECT userid || '|' || sortid || '|' || phone_remote || '|' || phone_local || '|' || called || "
                  "'|' || calledid || '|' || result || '|' || record || '|' || played || '|' || rec_ext FROM logfile"),
              "u1|a0ffffff|0301|20|Eva Kurz|c1|Anrufbeantworter|0a_20_1||mp3");
    EXPECT_EQ(Sql("SELECT strftime('%d.%m.%Y %H:%M:%S', datetime) FROM logfile"), when);

    // Ownerless, no name, no file; a file name without a dot.
    Exec("DELETE FROM logfile");
    ContactRecord box = Contact("u1", "21", "");
    WriteLogfileEntry(Rec(), 0, &box, "AB-Abfrage", nullptr, 1);
    WriteLogfileEntry(Rec(), 0, nullptr, nullptr, "plainname", 0);
    // A contact with an empty or missing owner is stored as userid 0; with no file name, record
    // and rec_ext stay empty, and a name without a dot goes whole into record.
    EXPECT_EQ(Sql("SELECT userid || '|' || phone_local || '|' || called || '|' || result || '|' || record || '|' || "
                  "rec_ext FROM logfile ORDER BY result DESC"),
              "0|21||AB-Abfrage||\n0||||plainname|");
}

TEST_F(SupportTest, UpdateAndDeleteReachOnlyTheDialogsOwnRow)
{
    TimeSetNowHook(FixedNow);
    // A second fake server on the same database stands in for another dialog.
    fakeserver::FakeServer other;
    ASSERT_TRUE(other.UseDatabase(env_->SqliteDsn()));
    ContactRecord box = Contact("0", "20", "");
    // Two dialogs write a row each in the same second: same sortid.
    uint32_t mine = WriteLogfileEntry(Rec(), 0, &box, "Anrufbeantworter", nullptr, 0);
    uint32_t theirs = WriteLogfileEntry(other.Rec(), 0, &box, "Anrufbeantworter", nullptr, 0);
    // Rows from the same second share a sortid, so the sortid alone cannot pick out this dialog's
    // row.
    ASSERT_EQ(mine, theirs);

    ContactRecord eva = Contact("u1", "", "", "Kurz", "c1");
    EXPECT_EQ(WriteLogfileEntry(Rec(), mine, &eva, "Anrufbeantworter", "rec_1.wav", 0), mine);
    // Values not given keep the stored ones (phone_local stays 20).
    EXPECT_EQ(Sql("SELECT userid || '|' || phone_local || '|' || called || '|' || calledid || '|' || record || '|' "
                  "|| rec_ext FROM logfile ORDER BY userid"),
              "0|20||||\nu1|20|Kurz|c1|rec_1|wav");
    // A null contact makes the row ownerless again (userid 0), while the record not given stays
    // rec_1.
    EXPECT_EQ(WriteLogfileEntry(Rec(), mine, nullptr, nullptr, nullptr, 0), mine);
    EXPECT_EQ(Sql("SELECT count(*) FROM logfile WHERE userid = '0' AND record = 'rec_1'"), "1");

    char id[40];
    ASSERT_EQ(LogfileEntryId(Rec(), mine, id, sizeof id), 1);
    EXPECT_EQ(Sql(std::string("SELECT record FROM logfile WHERE entryid = '") + id + "'"), "rec_1");
    EXPECT_EQ(DeleteLogfileEntry(Rec(), mine), 1);
    EXPECT_EQ(Sql("SELECT count(*) FROM logfile"), "1");
    // After the delete this dialog has no row left, so a second delete reports 0 and the other
    // dialog's row survives.
    EXPECT_EQ(DeleteLogfileEntry(Rec(), mine), 0);  // nothing of this dialog left
    EXPECT_EQ(Sql("SELECT count(*) FROM logfile"), "1");
    EXPECT_EQ(LogfileEntryId(Rec(), 0x12345678, id, sizeof id), 0);
}

TEST_F(SupportTest, RefusedRowIsLoggedAndTheSortidStillReturned)
{
    TimeSetNowHook(FixedNow);
    // Every DbExec call now fails by returning 0.
    fs_.h.DbExec = [](DialogRecord*, const char*, const char* const*, int) { return 0; };
    ContactRecord box = Contact("0", "20", "");
    // The sortid is computed before the insert, so it comes back even though no row was written.
    EXPECT_EQ(WriteLogfileEntry(Rec(), 0, &box, "Anrufbeantworter", nullptr, 0), ~0x5F000000u);
    EXPECT_NE(NewLog().find("error: ODBCExec: INSERT INTO logfile"), std::string::npos) << NewLog();
    EXPECT_EQ(Sql("SELECT count(*) FROM logfile"), "0");
}

}  // namespace
