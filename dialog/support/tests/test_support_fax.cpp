// Received faxes (checked with pdfinfo, tiffinfo and pngcheck), copies into folders,
// and the notification mails of every kind as Python's email package reads them.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>

#include "bitmap.h"
#include "mwtp/mwtpjob.h"
#include "sff.h"
#include "sfffax.h"
#include "supportfixture.h"

using supporttest::Contact;
using supporttest::FilesIn;
using supporttest::SupportTest;

namespace {

// A fixed time lets the tests rebuild the file names and the duration derived from the current
// time.
TimeValue FixedNow()
{
    return 1700000000u;
}

class SupportFaxTest : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        TimeSetNowHook(FixedNow);
        fs_.AllowQuietSlots();
        // The caller's number appears in the file names, the subjects and the mail texts.
        snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0301");
    }
};

TEST_F(SupportFaxTest, ReceivedFaxIsStoredLoggedMailedAndCopied)
{
    fs_.UseFax(SffFax(2));
    // Starting the call 42 seconds before now produces the "Dauer: 42 Sekunden" line.
    Rec()->started = FixedNow() - 42;
    // Markup, an ampersand and surrounding spaces check trimming in the subject and plain text,
    // and escaping in the HTML.
    snprintf(Rec()->remoteStationId, sizeof Rec()->remoteStationId, "  <b>ACME</b> & Co  ");
    std::string copies = dir_ + "copies";
    mkdir(copies.c_str(), 0700);
    // The first recipient's email field holds an address and a folder separated by ';'; the second
    // holds only the folder, so it gets no mail but does try a copy.
    ContactRecord to[2] = {Contact("u1", "30", ("eva@example.org;" + copies).c_str(), "Kurz", "c1"),
                           Contact("u2", "30", copies.c_str(), "Lang", "c2")};
    // The result is the page count, 2.
    EXPECT_EQ(StoreReceivedFax(Rec(), 0, to, 2), 2);

    time_t now = FixedNow();
    struct tm t;
    localtime_r(&now, &t);
    char base[64];
    // The base name is "fax_", the local date and time, and the caller's number in parentheses,
    // e.g. fax_YYYYMMDD_HHMMSS_(0301).
    snprintf(base, sizeof base, "fax_%04d%02d%02d_%02d%02d%02d_(0301)", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    std::string b = base;
    // The stored fax leaves a PDF, a PNG preview and a TIFF under one base name.
    EXPECT_EQ(FilesIn(faxDir_), (std::vector<std::string>{b + ".pdf", b + ".png", b + ".tif"}));
    std::string stem = faxDir_ + b;
    // pdfinfo and tiffinfo must each report two pages, and pngcheck exits 0 for a valid PNG.
    EXPECT_NE(testenv::Shell("pdfinfo '" + stem + ".pdf'").find("Pages:           2"), std::string::npos);
    EXPECT_EQ(testenv::CountOf(testenv::Shell("tiffinfo '" + stem + ".tif' 2>/dev/null"), "TIFF Directory"), 2u);
    int rc = -1;
    testenv::Shell("pngcheck '" + stem + ".png'", &rc);
    EXPECT_EQ(rc, 0);

    // There is one logfile row per recipient, each naming the same stored base and the pdf
    // extension.
    EXPECT_EQ(Sql("SELECT userid || '|' || phone_local || '|' || result || '|' || record || '|' || rec_ext "
                  "FROM logfile ORDER BY userid"),
              "u1|30|Faxempfang (2 Seiten)|" + b + "|pdf\nu2|30|Faxempfang (2 Seiten)|" + b + "|pdf");

    // One mail (the second recipient has no mail address).
    std::vector<std::string> mails = fs_.MailFiles();
    ASSERT_EQ(mails.size(), 1u);
    auto m = ParseMail(mails[0]);
    EXPECT_EQ(m["subject"], "Fax empfangen von 0301 ('<b>ACME</b> & Co')");
    // The expected structure is text and HTML alternatives, with the HTML related to the PNG
    // preview it embeds, and the PDF and TIFF as attachments.
    EXPECT_EQ(m["tree"], "multipart/mixed(multipart/alternative(text/plain,multipart/related(text/html,image/png[" + b +
                             ".png])),application/pdf[" + b + ".pdf],image/tiff[" + b + ".tif])");
    // The preview's content id is the PNG file name, which the HTML refers to as cid:.
    EXPECT_EQ(m["content-ids"], "<" + b + ".png>");
    const std::string& plain = m["text/plain"];
    for (const char* part : {"Der Faxserver hat ein Fax entgegengenommen.\nDatum/Uhrzeit:\n", "Dauer:\n\t42 Sekunden\n\n",
                             "Umfang:\n\t2 Seiten\n\n", "Senderkennung:\n\t<b>ACME</b> & Co\n\n",
                             "Anrufernummer:\n\t0301\n\n", "Faxanschluss:\n\t30\n\n",
                             "Das empfangene Fax wurde als Dateianhang an diese Benachrichtigung angefügt. "})
        EXPECT_NE(plain.find(part), std::string::npos) << part << "\n" << plain;
    const std::string& html = m["text/html"];
    EXPECT_NE(html.find("<img src=\"cid:" + b + ".png\" align=\"right\" class=\"preview\">"), std::string::npos);
    // The station id is escaped in the HTML table cell and in the HTML subject line, so a raw
    // "<b>ACME" never appears.
    EXPECT_NE(html.find("<td class=\"data\">&lt;b&gt;ACME&lt;/b&gt; &amp; Co</td>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<b>ACME"), std::string::npos);
    EXPECT_NE(html.find("Fax empfangen von 0301 ('&lt;b&gt;ACME&lt;/b&gt; &amp; Co')</td></tr>"), std::string::npos);

    // The folder got one copy of each file; the second recipient's copy found them there.
    EXPECT_EQ(FilesIn(copies), (std::vector<std::string>{b + ".pdf", b + ".tif"}));
    // The copy's bytes equal the stored PDF; the folder holds copies of the PDF and TIFF but not
    // the PNG.
    EXPECT_EQ(testenv::ReadBytes(copies + "/" + b + ".pdf"), testenv::ReadBytes(stem + ".pdf"));
    std::string log = NewLog();
    // The first recipient makes two copies; the second recipient's copies fail with errno 17
    // (EEXIST), which the log reports after the failed print attempt.
    EXPECT_EQ(testenv::CountOf(log, "Mailbox: file copied to '" + copies + "/"), 2u) << log;
    EXPECT_NE(log.find("Mailbox: error: '" + copies + "': can't print (error #"), std::string::npos) << log;
    EXPECT_NE(log.find(") or copy (error #17)"), std::string::npos) << log;  // EEXIST
}

TEST_F(SupportFaxTest, FaxesOfOneSecondFromOneNumberKeepTheirOwnFiles)
{
    // Both faxes are stored in the same fixed second from the same number, so their base names
    // collide.
    fs_.UseFax(SffFax(1));
    ContactRecord to = Contact("u1", "30", "");
    EXPECT_EQ(StoreReceivedFax(Rec(), 0, &to, 1), 1);
    fs_.UseFax(SffFax(3));
    // The second call returns its own page count, 3.
    EXPECT_EQ(StoreReceivedFax(Rec(), 0, &to, 1), 3);
    std::vector<std::string> files = FilesIn(faxDir_);
    ASSERT_EQ(files.size(), 6u) << testing::PrintToString(files);
    // In sorting, '.' comes before '_', so the first three names belong to the first fax and
    // files[3] is the second fax's PDF; for example, "..._(0301).tif" sorts before
    // "..._(0301)_2.pdf".
    std::string first = files[0].substr(0, files[0].rfind('.'));
    EXPECT_EQ(files[3], first + "_2.pdf");
    EXPECT_NE(testenv::Shell("pdfinfo '" + faxDir_ + first + ".pdf'").find("Pages:           1"), std::string::npos);
    EXPECT_NE(testenv::Shell("pdfinfo '" + faxDir_ + first + "_2.pdf'").find("Pages:           3"), std::string::npos);
    // The page text is singular for 1 ("Seite") and plural for 3 ("Seiten").
    EXPECT_EQ(Sql("SELECT result FROM logfile ORDER BY record"), "Faxempfang (1 Seite)\nFaxempfang (3 Seiten)");
}

TEST_F(SupportFaxTest, UnreadableFaxIsLoggedAndMailedWithoutAttachments)
{
    // 100 bytes of 'x' are not SFF, so every conversion fails and 0 pages are reported.
    fs_.UseFax(std::vector<uint8_t>(100, 'x'));
    snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "%s", "");
    ContactRecord to = Contact("u1", "30", "eva@example.org");
    EXPECT_EQ(StoreReceivedFax(Rec(), 0, &to, 1), 0);
    // Failed conversions leave no file in the fax folder.
    EXPECT_TRUE(FilesIn(faxDir_).empty());  // no empty file stays behind
    std::string log = NewLog();
    for (const char* kind : {"PDF", "TIFF", "PNG"})
        EXPECT_NE(log.find(std::string("Mailbox: warning: can't convert data to ") + kind + " file"), std::string::npos);
    // The logfile row then carries no page count.
    EXPECT_EQ(Sql("SELECT result FROM logfile"), "Faxempfang");
    ASSERT_EQ(fs_.MailFiles().size(), 1u);
    auto m = ParseMail(fs_.MailFiles()[0]);
    // With an empty caller number and no station id, the subject has no "von" part, the mail has
    // no attachment, and missing values read "nicht übermittelt".
    EXPECT_EQ(m["subject"], "Fax empfangen");
    EXPECT_EQ(m["tree"], "multipart/mixed(multipart/alternative(text/plain,text/html))");
    const std::string& plain = m["text/plain"];
    // The duration and page-count lines are left out of the plain text.
    EXPECT_EQ(plain.find("Dauer:"), std::string::npos);
    EXPECT_EQ(plain.find("Umfang:"), std::string::npos);
    EXPECT_NE(plain.find("Senderkennung:\n\t<nicht übermittelt>\n\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Anrufernummer:\n\t<nicht übermittelt>\n\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("Das empfangene Fax"), std::string::npos);
    EXPECT_NE(m["text/html"].find("<td><i>nicht übermittelt</i></td></tr>"), std::string::npos);
}

TEST_F(SupportFaxTest, SettingsLeaveOutAttachmentsPreviewAndCopies)
{
    // Each setting drops one attachment kind; with all three set, the copies into the folder are
    // left out as well.
    SetConfig("boolNoPDFMail", "yes");
    SetConfig("boolNoTIFFMail", "yes");
    SetConfig("boolNoPNGMail", "yes");
    fs_.UseFax(SffFax(1));
    std::string copies = dir_ + "copies";
    mkdir(copies.c_str(), 0700);
    ContactRecord to = Contact("u1", "30", ("eva@example.org," + copies).c_str());
    EXPECT_EQ(StoreReceivedFax(Rec(), 0, &to, 1), 1);
    auto m = ParseMail(fs_.MailFiles().at(0));
    EXPECT_EQ(m["tree"], "multipart/mixed(multipart/alternative(text/plain,text/html))");
    EXPECT_EQ(m["text/html"].find("cid:"), std::string::npos);
    EXPECT_EQ(m["text/plain"].find("Dateianhang"), std::string::npos);
    EXPECT_TRUE(FilesIn(copies).empty());
}

TEST_F(SupportFaxTest, SentAndFailedFaxSubjectsAndTexts)
{
    // The job's version and options decide, case by case, the subject tags and the recipient line.
    MwtpJob job{};
    Rec()->job = &job;
    snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0302");
    snprintf(job.toName, sizeof job.toName, "Max Lang");
    ContactRecord to = Contact("u1", "30", "eva@example.org");
    std::string pdf = dir_ + "sent.pdf";
    testenv::WriteFile(pdf, "%PDF-1.4\n%%EOF\n");
    // With a count of 2, only sent.pdf shows up as a file; the null first entry adds none.
    const char* files[] = {nullptr, pdf.c_str()};
    // Version 16 names only the number and version 17 adds job.toName. "[Wird wiederholt]" comes
    // with option bit 0x08 and "[Letzter Versuch]" with bit 0x10, but only from version 18 on,
    // since version 17 with 0x18 shows neither.
    struct Case {
        int kind;
        uint32_t version, options;
        int attachments;
        const char* subject;
        const char* sentence;
    } cases[] = {
        {NOTIFY_FAX_SENT, 16, 0, 2, "Fax versandt an 0302", "Der Faxserver hat ein Fax versandt."},
        {NOTIFY_FAX_SENT, 17, 0, 2, "Fax versandt an 0302 (Max Lang)", "Das versandte Fax wurde als Dateianhang"},
        {NOTIFY_FAX_NOT_SENT, 17, 0x18, 0, "Fax nicht versandt an 0302 (Max Lang)",
         "konnte ein Fax nicht zustellen. Letzter Status: 604.\n"},
        {NOTIFY_FAX_NOT_SENT, 18, 0x10, 0, "Fax nicht versandt an 0302 (Max Lang)  [Letzter Versuch]",
         "Letzter Status: 604. Dies war der letzte Versandversuch."},
        {NOTIFY_FAX_NOT_SENT, 18, 0x18, 2, "Fax nicht versandt an 0302 (Max Lang) [Wird wiederholt]  [Letzter Versuch]",
         "604. Der Versandversuch wird wiederholt. Dies war der letzte Versandversuch."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        // The spool is emptied each round so that MailFiles().at(0) is this case's mail.
        testenv::RemoveTree(mailDir_);
        mkdir(mailDir_.c_str(), 0700);
        job.version = c.version;
        job.options = c.options;
        // 604 is the status passed in; the failure texts quote it.
        EXPECT_EQ(SendNotificationMail(Rec(), &to, 1, files, c.attachments, nullptr, c.kind, 604), 1);
        auto m = ParseMail(fs_.MailFiles().at(0));
        EXPECT_EQ(m["subject"], c.subject);
        EXPECT_NE(m["text/plain"].find(c.sentence), std::string::npos) << m["text/plain"];
        EXPECT_NE(m["text/plain"].find("Gegenstelle:\n\t0302\n\n"), std::string::npos);
        EXPECT_NE(m["text/plain"].find("Benutzer:\n\t30\n\n"), std::string::npos);
        // The "Empfänger" line appears only for versions above 16.
        EXPECT_EQ(m["text/plain"].find("Empfänger:\n\tMax Lang\n\n") != std::string::npos, c.version > 16);
        EXPECT_EQ(m["files"], c.attachments ? "sent.pdf:" + std::to_string(testenv::ReadBytes(pdf).size()) : "");
    }
}

TEST_F(SupportFaxTest, MailValuesFromOutsideStayTextAndOneLine)
{
    // The caller's contact has markup in its name; the number has a line break.
    AddContact("u1", "c1", "Eve", "<script>alert(1)</script>", "0305", "");
    // Leading and trailing spaces in the system name are trimmed.
    SetConfig("textSystemName", "  Zentrale & Co ");
    // The signature carries markup, entities, a line break tag and a doubled space.
    SetConfig("editSignature", " <b>Gr&uuml;&szlig;e</b><br>Team  Nord ");
    // The caller number 0305 finds contact c1, whose name is appended after the number.
    ContactRecord to = Contact("u1", "20", "eva@example.org");
    snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0305");
    EXPECT_EQ(SendNotificationMail(Rec(), &to, 1, nullptr, 0, nullptr, NOTIFY_VOICE_MESSAGE, 0), 1);
    auto m = ParseMail(fs_.MailFiles().at(0));
    EXPECT_EQ(m["subject"], "Anruf in Abwesenheit von 0305 ohne Nachricht");
    const std::string& plain = m["text/plain"];
    EXPECT_EQ(plain.rfind("Zentrale & Co hat einen Anruf entgegengenommen.\nDatum/Uhrzeit:\n", 0), 0u) << plain;
    // The plain part shows the name as stored, while the HTML escapes it.
    EXPECT_NE(plain.find("Anrufernummer:\n\t0305 (Eve <script>alert(1)</script>)\n\n"), std::string::npos) << plain;
    // In the plain part the signature's entities are decoded, <br> becomes a line break and the
    // doubled space shrinks to one; the HTML keeps the signature's markup, only trimmed.
    EXPECT_NE(plain.find("Der Anrufer hat keine Nachricht hinterlassen. \n\n---\nGrüße\nTeam Nord\n\n"),
              std::string::npos)
        << plain;
    const std::string& html = m["text/html"];
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    EXPECT_NE(html.find("0305 (Eve &lt;script&gt;alert(1)&lt;/script&gt;)"), std::string::npos) << html;
    EXPECT_NE(html.find("Zentrale &amp; Co hat"), std::string::npos);
    EXPECT_NE(html.find("background-color:#f8f8f8\"><b>Gr&uuml;&szlig;e</b><br>Team  Nord</td></tr>"),
              std::string::npos)
        << html;

    // A line break in the number does not reach the headers.
    testenv::RemoveTree(mailDir_);
    mkdir(mailDir_.c_str(), 0700);
    // CR and LF each become a space in the subject, which gives the two spaces in "0301  Bcc:".
    snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0301\r\nBcc: evil@example.net");
    EXPECT_EQ(SendNotificationMail(Rec(), &to, 1, nullptr, 0, nullptr, NOTIFY_VOICE_MESSAGE, 0), 1);
    std::string raw = testenv::ReadFile(fs_.MailFiles().at(0));
    std::string headers = raw.substr(0, raw.find("\r\n\r\n"));
    // The headers end at the first empty line, and none of them starts with Bcc.
    EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
    EXPECT_EQ(ParseMail(fs_.MailFiles().at(0))["subject"],
              "Anruf in Abwesenheit von 0301  Bcc: evil@example.net ohne Nachricht");

    // Entries that are no address, or hide a line break, get no mail.
    ContactRecord odd = Contact("u1", "20", "x@y.de\r\nBcc: evil@example.net; printer; a@b");
    // An address hiding a line break, "printer" and "a@b" are all refused, so no mail is sent and
    // 0 is returned; zero recipients also return 0.
    EXPECT_EQ(SendNotificationMail(Rec(), &odd, 1, nullptr, 0, nullptr, NOTIFY_VOICE_MESSAGE, 0), 0);
    EXPECT_EQ(SendNotificationMail(Rec(), &to, 0, nullptr, 0, nullptr, NOTIFY_VOICE_MESSAGE, 0), 0);
}

TEST_F(SupportFaxTest, CopyIntoFolderNeverOverwrites)
{
    std::string stem = dir_ + "fax_1";
    testenv::WriteFile(stem + ".pdf", "pdf");
    testenv::WriteFile(stem + ".tif", "tif");
    std::string folder = dir_ + "out";
    mkdir(folder.c_str(), 0700);
    // With only the TIFF flag, only the TIFF is copied, and the folder works without a trailing
    // slash; 0 means everything asked for was copied.
    EXPECT_EQ(CopyFaxFiles(Rec(), (stem + ".pdf").c_str(), folder.c_str(), FAXCOPY_TIF), 0);
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"fax_1.tif"});
    testenv::WriteFile(folder + "/fax_1.tif", "mine");
    // The existing TIFF is kept and EEXIST is returned, while the PDF is still copied.
    EXPECT_EQ(CopyFaxFiles(Rec(), (stem + ".pdf").c_str(), (folder + "/").c_str(), FAXCOPY_PDF | FAXCOPY_TIF), EEXIST);
    EXPECT_EQ(testenv::ReadFile(folder + "/fax_1.tif"), "mine");
    EXPECT_EQ(testenv::ReadFile(folder + "/fax_1.pdf"), "pdf");
    // A folder that does not exist gives ENOENT.
    EXPECT_EQ(CopyFaxFiles(Rec(), (stem + ".pdf").c_str(), (dir_ + "missing").c_str(), FAXCOPY_PDF), ENOENT);
}

}  // namespace

namespace {

// Runs fn in a child with a mount namespace of its own in which the fax folder is a
// tiny file system that is full (or read-only). 0 when fn ran; 77 when no namespace
// could be made here (neither as root nor through a user namespace).
int WithFaxFolder(const std::string& folder, bool readOnly, const std::function<void()>& fn)
{
    // Flushing before fork keeps buffered output from being written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        // A new mount namespace needs privilege; without it, a user namespace that maps the caller
        // to root provides that privilege inside the child.
        if (unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                _exit(77);
            // An unprivileged process must deny setgroups before it may write gid_map.
            testenv::WriteFile("/proc/self/setgroups", "deny");
            testenv::WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            testenv::WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        // Making every mount private keeps the tmpfs from reaching the parent's namespace, so the
        // parent's fax folder is unchanged once the child ends.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0)
            _exit(77);
        if (readOnly) {
            if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                _exit(77);
        } else {
            // Filled up to the last block.
            int fd = open((folder + "filler").c_str(), O_WRONLY | O_CREAT, 0600);
            // Writing 4096-byte blocks until one fails, then single bytes, leaves not even one
            // free byte.
            std::vector<char> block(4096, 'x');
            while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
            }
            while (fd >= 0 && write(fd, block.data(), 1) > 0) {
            }
            if (fd >= 0)
                close(fd);
        }
        // fn uses the database and the temporary folder outside the tmpfs, so its rows, kept data
        // and mails stay behind for the parent to check.
        fn();
        // _exit skips the test framework's exit handling in the child.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The result is -1 when the child did not exit normally, e.g. when a signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The far end has sent its fax whole, but the fax folder takes nothing: the log rows name
// no file, the data is kept in the temporary folder, and the log says where and whose it is.
TEST_F(SupportFaxTest, FaxThatCannotBeStoredKeepsItsDataAndNamesNoMissingFile)
{
    std::string temp = dir_ + "tmp/";
    mkdir(temp.c_str(), 0700);
    // TMPDIR sends the kept fax data to a folder the test can list.
    setenv("TMPDIR", temp.c_str(), 1);
    fs_.UseFax(SffFax(2));
    ContactRecord to = Contact("u1", "30", "eva@example.org", "Kurz", "c1");
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "full");
        // Rows, kept files and mails from the previous mode are removed, so each mode is checked
        // on its own.
        Exec("DELETE FROM logfile");
        for (const std::string& f : FilesIn(temp))
            unlink((temp + f).c_str());
        for (const std::string& f : fs_.MailFiles())
            unlink(f.c_str());
        int rc = WithFaxFolder(faxDir_, readOnly, [&] { StoreReceivedFax(Rec(), 0, &to, 1); });
        if (rc == 77)
            GTEST_SKIP() << "no mount namespace here";
        ASSERT_EQ(rc, 0);

        // The rows still count 2 pages but name no stored file and no extension.
        EXPECT_EQ(Sql("SELECT result || '|' || record || '|' || rec_ext FROM logfile"), "Faxempfang (2 Seiten)||");
        std::vector<std::string> kept = FilesIn(temp);
        ASSERT_EQ(kept.size(), 1u) << testing::PrintToString(kept);
        EXPECT_EQ(kept[0].rfind("fax_", 0), 0u);
        // The kept file holds exactly the SFF bytes that were received.
        EXPECT_EQ(testenv::ReadBytes(temp + kept[0]), SffFax(2));
        std::string log = NewLog();
        EXPECT_NE(log.find("Mailbox: error: fax from 0301 not stored as PDF, its data is kept in '" + temp + kept[0] + "'"),
                  std::string::npos)
            << log;
        // The recipient is told that a fax came, without files that are not there.
        ASSERT_EQ(fs_.MailFiles().size(), 1u);
        auto m = ParseMail(fs_.MailFiles()[0]);
        // No station id is set, so the subject carries only the number.
        EXPECT_EQ(m["subject"], "Fax empfangen von 0301");
        EXPECT_EQ(m["files"], "");
    }
    unsetenv("TMPDIR");
}

}  // namespace
