// The adapter's own log files, the purge of temporary logs, the text tables and the
// status window's row texts.
#include "capiadapter.h"
#include "capilog.h"
#include "capistatus.h"
#include "helper_capi.h"
#include "testenv.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utime.h>

namespace {

// Fixed clock for the first test: 1700000000 is 0x6553f100, so with this clock both expected log
// names end in that hex value.
uint32_t FixedNow() { return 1700000000u; }

TEST(CapiLog, LevelsDecideWhichFileGetsALine)
{
    std::string dir = CapiTestTempDir();
    ASSERT_FALSE(dir.empty());
    CapiLogSetFolder(dir.c_str());
    CapiLogSetClock(FixedNow);
    // debug 0 with a temporary log: only the temporary file, only level 1.
    CapiLogSetLevel(0);
    // A nonzero day count keeps a temporary log, and at level 0 that is the only file that gets
    // lines.
    CapiLogSetTmpDays(3);
    CapiLog(1, -1, "protocol line");
    CapiLog(2, 5, "data line");
    // Both names carry the clock's hex value; the temporary one adds the "_capitmp_" prefix that
    // PurgeTempLogs looks for further down.
    std::string permanent = dir + "capi_6553f100.log", temporary = dir + "_capitmp_6553f100.log";
    EXPECT_EQ(CapiLogPermanentPath(), permanent);
    // At level 0 the permanent file is not even created, though its path is already known.
    EXPECT_FALSE(std::filesystem::exists(permanent));
    std::string tmp = ReadText(temporary);
    EXPECT_NE(tmp.find("] protocol line\n"), std::string::npos);
    EXPECT_EQ(tmp.find("data line"), std::string::npos);

    CapiLogSetLevel(2);
    CapiLog(2, 5, "data line");
    CapiLog(3, 5, "return line");
    // A struct line carries the connection as "(0005)", the byte count in brackets and each byte
    // as two lowercase hex digits, so three bytes give "[3] 80 90 a3".
    LogStruct(5, "BC", 3, (const uint8_t*)"\x80\x90\xa3");
    LogStruct(5, "empty", 0, (const uint8_t*)"");
    std::string perm = ReadText(permanent);
    EXPECT_NE(perm.find("] (0005) data line\n"), std::string::npos);
    EXPECT_EQ(perm.find("return line"), std::string::npos);
    EXPECT_NE(perm.find("(0005) BC struct: [3] 80 90 a3\n"), std::string::npos);
    // A struct of zero bytes writes no line at all.
    EXPECT_EQ(perm.find("empty struct"), std::string::npos);
    // Level 2 widens only the permanent file; the temporary file keeps taking level 1 alone.
    EXPECT_EQ(ReadText(temporary).find("data line"), std::string::npos);
    CapiLogSetLevel(3);
    // Connection -1 writes the line with no "(nnnn)" part, as the "] protocol line" check above
    // shows.
    CapiLog(3, -1, "return line");
    EXPECT_NE(ReadText(permanent).find("return line"), std::string::npos);

    // Without a temporary log and above the level nothing is written at all.
    CapiLogSetTmpDays(0);
    CapiLogSetLevel(0);
    CapiLog(1, -1, "silent line");
    EXPECT_EQ(ReadText(temporary).find("silent line"), std::string::npos);
    EXPECT_EQ(ReadText(permanent).find("silent line"), std::string::npos);
    // A line is cut at 287 characters with its end.
    CapiLogSetLevel(1);
    // 400 characters through "%s" make a line well past the cap.
    CapiLog(1, 1, "%s", std::string(400, 'x').c_str());
    std::string last = ReadText(permanent);
    // Starts at the '[' that opens the last line, searching from before the final newline, so only
    // that line is measured.
    last = last.substr(last.rfind('[', last.size() - 2));
    EXPECT_LE(last.size(), 287u);
    EXPECT_EQ(last.back(), '\n');
    // Drops the fixed clock so later tests in this process don't get the fixed names.
    CapiLogSetClock(nullptr);
}

// Every level goes to the files only: the server's terminal gets what the server log gets.
TEST(CapiLog, NoLineGoesToStandardOutput)
{
    std::string dir = CapiTestTempDir();
    ASSERT_FALSE(dir.empty());
    CapiLogSetFolder(dir.c_str());
    std::string captured = dir + "stdout.txt";
    // Flushes pending stdio output first, so text buffered before the redirect doesn't end up in
    // the capture file.
    fflush(stdout);
    // Keeps a copy of the real standard output to put back afterwards.
    int saved = dup(STDOUT_FILENO);
    int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    // Standard output's descriptor now refers to the file, so the extra descriptor can be closed.
    close(fd);
    CapiLogSetLevel(3);
    CapiLogSetTmpDays(3);
    for (int level = 1; level <= 4; ++level)
        CapiLog(level, 7, "trace line %d", level);
    // Flushes before restoring, so any stdio output the log made lands in the capture file and
    // shows in the check below.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(ReadText(captured), "");
    std::string perm = ReadText(CapiLogPermanentPath());
    EXPECT_NE(perm.find("(0007) trace line 3\n"), std::string::npos) << perm;
    EXPECT_EQ(perm.find("trace line 4"), std::string::npos) << perm;
    EXPECT_NE(ReadText(CapiLogTemporaryPath()).find("trace line 1"), std::string::npos);
    // Level and temporary days are process-wide settings that outlive the test, so each test sets
    // them back to 0.
    CapiLogSetLevel(0);
    CapiLogSetTmpDays(0);
}

// Both files in a fresh folder, level 1, each holding the line "before".
bool BothFilesWithALine(std::string* permanent, std::string* temporary)
{
    std::string dir = CapiTestTempDir();
    // An empty folder name means no temporary folder could be made; callers assert on false.
    if (dir.empty()) return false;
    CapiLogSetFolder(dir.c_str());
    CapiLogSetLevel(1);
    CapiLogSetTmpDays(3);
    // Level 1 with a temporary log sends this line to both files, so both exist and are open
    // before the caller acts.
    CapiLog(1, -1, "before");
    *permanent = CapiLogPermanentPath();
    *temporary = CapiLogTemporaryPath();
    return true;
}

// The files stay open between lines: one deleted meanwhile is made again by the next line.
TEST(CapiLog, ADeletedFileIsMadeAgain)
{
    std::string permanent, temporary;
    ASSERT_TRUE(BothFilesWithALine(&permanent, &temporary));
    ASSERT_NE(ReadText(permanent).find("] before\n"), std::string::npos);
    // Unlinks both files while the logger still holds them open.
    ASSERT_EQ(0, unlink(permanent.c_str()));
    ASSERT_EQ(0, unlink(temporary.c_str()));
    CapiLog(1, -1, "after");
    for (const std::string& path : {permanent, temporary}) {
        std::string text = ReadText(path);
        // "before" is gone, so the next line went to a new file of the same name rather than to
        // the unlinked one.
        EXPECT_EQ(text.find("before"), std::string::npos) << path;
        EXPECT_NE(text.find("] after\n"), std::string::npos) << path;
    }
    CapiLogSetTmpDays(0);
    CapiLogSetLevel(0);
}

// A group's lines reach the files when the outermost group closes, whole and in order,
// each file getting only the lines its level takes.
TEST(CapiLog, GroupedLinesLandTogetherWhenTheGroupCloses)
{
    std::string permanent, temporary;
    ASSERT_TRUE(BothFilesWithALine(&permanent, &temporary));
    {
        // Groups nest: lines are held until the outermost group's scope ends.
        CapiLogGroup outer;
        CapiLog(1, 2, "one");
        {
            CapiLogGroup inner;
            CapiLog(2, 2, "two");
            LogStruct(2, "BC", 2, (const uint8_t*)"\x80\x90");
        }
        EXPECT_EQ(ReadText(permanent).find("one"), std::string::npos); // still collected
        // A line from another thread is not part of this thread's group and reaches the file at
        // once, which is why it lands before "one".
        std::thread([] { CapiLog(1, 3, "other thread"); }).join();
        CapiLog(1, 2, "three");
    }
    std::string perm = ReadText(permanent), tmp = ReadText(temporary);
    size_t other = perm.find("(0003) other thread\n"), one = perm.find("(0002) one\n");
    size_t bc = perm.find("(0002) BC struct: [2] 80 90\n"), three = perm.find("(0002) three\n");
    ASSERT_NE(other, std::string::npos);
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(bc, std::string::npos);
    ASSERT_NE(three, std::string::npos);
    EXPECT_LT(perm.find("] before\n"), other);
    EXPECT_LT(other, one);
    EXPECT_LT(one, bc);
    EXPECT_LT(bc, three);
    // Level 2 against level 1: "two" is dropped even inside a group, while the struct line of the
    // same inner group is written.
    EXPECT_EQ(perm.find("two"), std::string::npos); // above the level
    // The temporary file gets the group's level 1 lines as well.
    EXPECT_NE(tmp.find("(0002) one\n"), std::string::npos);
    EXPECT_NE(tmp.find("(0002) three\n"), std::string::npos);
    EXPECT_EQ(tmp.find("two"), std::string::npos);
    CapiLogSetTmpDays(0);
    CapiLogSetLevel(0);
}

// The trace files stay open while the process exits: a thread that traces while the exit
// handlers run never writes into a file another thread opened meanwhile on a descriptor
// number the trace files had.
TEST(CapiLog, NoLineReachesAReusedDescriptorAtExit)
{
    const char* kLine = "line traced while the process exits";
    std::string permanent, temporary;
    ASSERT_TRUE(BothFilesWithALine(&permanent, &temporary)); // names the files for the children
    // The race depends on timing, so it is tried ten times, each run with its own victim file.
    for (int run = 0; run < 10; run++) {
        std::string victim = CapiLogFolder() + std::string("victim") + std::to_string(run);
        // The first callback traces once so the files are open, the second traces during the exit;
        // the result is false when the exit hangs.
        bool ended = testenv::ExitsWhileAnotherThreadOpens(
            victim, [] { CapiLog(1, -1, "start"); }, // opens the child's own descriptors
            [&] { CapiLog(1, 1, "%s", kLine); });
        ASSERT_TRUE(ended) << "the exit of run " << run << " hung";
        // The victim file, opened during the exit, must never contain the traced line.
        EXPECT_EQ(ReadText(victim).find(kLine), std::string::npos) << "run " << run;
    }
    // The line still reaches the trace files themselves, so tracing during the exit kept writing
    // to them.
    EXPECT_NE(ReadText(permanent).find(kLine), std::string::npos);
    EXPECT_NE(ReadText(temporary).find(kLine), std::string::npos);
    CapiLogSetTmpDays(0);
    CapiLogSetLevel(0);
}

TEST(CapiLog, PurgeDeletesOnlyOldTemporaryFiles)
{
    std::string dir = CapiTestTempDir();
    CapiLogSetFolder(dir.c_str());
    // Writes a one-byte file and sets its access and modification times both ageSeconds into the
    // past.
    auto make = [&](const std::string& name, int ageSeconds) {
        std::ofstream(dir + name) << "x";
        struct utimbuf t;
        t.actime = t.modtime = time(nullptr) - ageSeconds;
        utime((dir + name).c_str(), &t);
    };
    // With 3 days kept, the 4-day-old temporary log goes; the 2-day-old one stays, and so do the
    // permanent log, the temporary name with another extension and the folder with a log's name,
    // whatever their age.
    make("_capitmp_00000001.log", 4 * 86400);
    make("_capitmp_00000002.log", 2 * 86400);
    make("capi_00000003.log", 9 * 86400);
    make("_capitmp_00000004.txt", 9 * 86400);
    std::filesystem::create_directory(dir + "_capitmp_folder.log");
    CapiLogSetTmpDays(3);
    PurgeTempLogs();
    EXPECT_FALSE(std::filesystem::exists(dir + "_capitmp_00000001.log"));
    EXPECT_TRUE(std::filesystem::exists(dir + "_capitmp_00000002.log"));
    EXPECT_TRUE(std::filesystem::exists(dir + "capi_00000003.log"));
    EXPECT_TRUE(std::filesystem::exists(dir + "_capitmp_00000004.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "_capitmp_folder.log"));
    // With no temporary log kept, every older one goes.
    CapiLogSetTmpDays(0);
    // With 0 days even the 2-day-old temporary log goes, while the folder still stays.
    PurgeTempLogs();
    EXPECT_FALSE(std::filesystem::exists(dir + "_capitmp_00000002.log"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "_capitmp_folder.log"));
}

TEST(CapiTexts, Tables)
{
    // Bits print most significant first, one character per bit of the given width: 0x88 in 8 gives
    // "10001000".
    EXPECT_STREQ(BitMaskText(0x88, 8), "10001000");
    EXPECT_STREQ(BitMaskText(0x3FF, 10), "1111111111");
    // A width of 32 gives an empty text.
    EXPECT_STREQ(BitMaskText(1, 32), "");
    // Codes without a text print as four hex digits, so 0x1234 gives "unknown code 1234".
    EXPECT_STREQ(CapiInfoText(0x1234), "unknown code 1234");
    // A negative code has a text of its own.
    EXPECT_STREQ(CapiInfoText(-21), "No CAPI controller or driver");
    EXPECT_STREQ(CapiInfoText(0), "No Error");
    EXPECT_STREQ(CapiInfoText(0x1103), "The message could not be accepted because of a queue full condition");
    EXPECT_STREQ(CapiInfoText(0x3301), "Layer 1 down");
    EXPECT_STREQ(CapiInfoText(0x3491), "User busy");
    EXPECT_STREQ(CapiInfoText(0x3314), "Fax disconnect during transfer (remote abort)");
    EXPECT_STREQ(CipName(17), "group 2/3 fax");
    EXPECT_STREQ(CipName(21), "telex");
    // Gaps in the tables fall back to "unknown", as CIP 19, state 9 and T.30 error 45 do.
    EXPECT_STREQ(CipName(19), "unknown");
    EXPECT_STREQ(CapiStateName(6), "CONNECT B3 ACTIVE");
    EXPECT_STREQ(CapiStateName(9), "unknown");
    EXPECT_STREQ(PublicStateName(2), "Läuten");
    EXPECT_STREQ(PublicStateName(8), "unknown");
    EXPECT_STREQ(NumberTypeText(0x21), "national number / ISDN/Telephony numbering");
    EXPECT_STREQ(NumberTypeText(0x59), "unknown type / private numbering");
    EXPECT_STREQ(PresentationText(0x83), "presentation allowed / network provided");
    EXPECT_STREQ(PresentationText(0xA0), "presentation restricted / user provided, not screened");
    EXPECT_STREQ(RedirectReasonText(0x8F), "call forwarding unconditional or systematic call redirection");
    EXPECT_STREQ(FacilityName(3, 13), "CD");
    // An entry's text comes back exactly as stored, tab and trailing space included.
    EXPECT_STREQ(FacilityName(3, 29), "0x7FFF: reserved\t ");
    EXPECT_STREQ(FacilityName(3, 0x8017), "CONF Notifications");
    EXPECT_STREQ(FacilityName(5, 1), "Line Interconnect: Connect");
    // An unknown selector names both numbers, the function as four hex digits.
    EXPECT_STREQ(FacilityName(9, 1), "unknown (s=9, f=0x0001)");
    EXPECT_STREQ(CfKindName(7), "CF (unknown type 7)");
    EXPECT_STREQ(T30ErrorName(40), "timeout from application");
    EXPECT_STREQ(T30ErrorName(50), "max overhead exceeded");
    EXPECT_STREQ(T30ErrorName(45), "unknown");
    // Below an hour a duration is mm:ss; 3661 seconds is 1 h 1 min 1 s, "01:01:01"; 86461 seconds
    // adds one day as "1T ".
    EXPECT_STREQ(FormatDuration(59), "00:59");
    EXPECT_STREQ(FormatDuration(3661), "01:01:01");
    EXPECT_STREQ(FormatDuration(86400 + 61), "1T 00:01:01");
    // StrInvalid gives 1 for null, for size 0 and when the text with its terminator doesn't fit:
    // "abc" needs 4.
    EXPECT_EQ(StrInvalid(nullptr, 10), 1);
    EXPECT_EQ(StrInvalid("abc", 0), 1);
    EXPECT_EQ(StrInvalid("abc", 3), 1);
    EXPECT_EQ(StrInvalid("abc", 4), 0);
    // Digits, '+', '*' and '#' pass; an empty string or a space fails.
    EXPECT_EQ(IsDialString("+49*30#1"), 1);
    EXPECT_EQ(IsDialString(""), 0);
    EXPECT_EQ(IsDialString("12 3"), 0);
    // Both '\\' and '/' end the directory part.
    EXPECT_STREQ(FileNamePart("C:\\x\\isdnvoice.oba"), "isdnvoice.oba");
    EXPECT_STREQ(FileNamePart("/opt/orvabox/isdnvoice.oba"), "isdnvoice.oba");
}

TEST(CapiStatus, RowTexts)
{
    std::vector<CapiConnection> table(4);
    // Zeroes all four records, which leaves records 0 and 3 free.
    memset((void*)table.data(), 0, sizeof(CapiConnection) * table.size());
    // StatusRowTexts reads the records through g_capi, so the table is hooked in here and unhooked
    // at the end.
    g_capi.connections = table.data();
    g_capi.connectionCount = 4;
    table[1].state = CAPI_STATE_CONNECT_B3_ACTIVE;
    table[1].plci = 0x102;
    table[1].publicState = AUDIO_STATE_CONNECTED;
    snprintf(table[1].calling, sizeof table[1].calling, "0301234");
    table[1].startTime = 1000;
    table[2].state = CAPI_STATE_CONNECTING;
    table[2].flags = CONNF_OUTGOING;
    table[2].publicState = AUDIO_STATE_SETUP;
    StatusRow row;
    // Now is startTime + 3661, so the duration reads "01:01:01".
    StatusRowTexts(1, 2, 1000 + 3661, &row);
    EXPECT_EQ(row.icon, 2);
    // The number is the index plus one, and ctrl 2 matches the low byte of PLCI 0x102.
    EXPECT_STREQ(row.number, "2");
    EXPECT_STREQ(row.ctrl, "2");
    EXPECT_STREQ(row.status, "Verbunden");
    // An incoming call shows the calling number.
    EXPECT_STREQ(row.party, "0301234");
    EXPECT_STREQ(row.duration, "01:01:01");
    // Marking the call outgoing switches the icon to 3 and the party to the called number.
    table[1].flags = CONNF_OUTGOING;
    snprintf(table[1].called, sizeof table[1].called, "555");
    StatusRowTexts(1, 2, 1000, &row);
    EXPECT_EQ(row.icon, 3);
    EXPECT_STREQ(row.party, "555");
    StatusRowTexts(2, 2, 1000, &row);
    EXPECT_EQ(row.icon, 1);
    EXPECT_STREQ(row.party, "???");
    EXPECT_STREQ(row.status, "Aufbau");
    EXPECT_STREQ(row.duration, "");
    StatusRowTexts(0, 2, 1000, &row); // free, before the last call: icon and number only
    EXPECT_EQ(row.icon, 0);
    EXPECT_STREQ(row.number, "1");
    EXPECT_STREQ(row.status, "");
    StatusRowTexts(3, 2, 1000, &row); // free, after the last call: nothing
    EXPECT_EQ(row.icon, -1);
    EXPECT_STREQ(row.number, "");
    // Unhooks the table before the vector frees it.
    g_capi.connections = nullptr;
    g_capi.connectionCount = 0;
}

} // namespace
