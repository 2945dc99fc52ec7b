// The call-back job end to end: an MWTP client orders it from the real orva, which
// runs redial.obd and places both calls through the ISDN adapter on the CAPI simulator
// (the simulator plays the user's phone and the target); the SQLite data source is made
// by the set-up script.
#include "../../tests/isdnline.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using isdnline::Join;

// Rule name. The server also prefixes the plug-in's log lines with it, e.g. kName + ": 0303333
// busy".
const char kName[] = "ORVABOX Redial";

// The eight prompt labels that line.Heard can recognise on a leg. They are built once on first use
// and shared by every test.
const isdnline::Signatures& Sig()
{
    static isdnline::Signatures s({"p_connecting", "p_callfailed", "p_noanswer", "p_nofreeline", "p_numberwrong",
                                   "p_busy", "p_nophone", "p_bye"});
    return s;
}

// Sends one job and reads every line up to the final response's head.
std::vector<std::string> Job(int port, const std::string& headers)
{
    std::vector<std::string> lines;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A 90-second receive timeout makes recv fail instead of hanging when the server stops
    // answering.
    struct timeval tv = {90, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // If it cannot connect, the function returns an empty list, so the caller's status comparison
    // fails instead of crashing.
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return lines;
    }
    // The request line, the caller's headers and the fixed user-id header, ended by the empty line
    // that closes the head.
    std::string req = "SEND redial.obd MWTP/1.0\r\n" + headers + "user-id: redialtest\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string buf;
    bool final = false;
    for (;;) {
        size_t end;
        // Reads chunks until the buffer holds at least one whole CRLF-ended line.
        while ((end = buf.find("\r\n")) == std::string::npos) {
            char chunk[1024];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            // End of stream, an error or the timeout returns the lines read so far.
            if (n <= 0) {
                close(fd);
                return lines;
            }
            buf.append(chunk, (size_t)n);
        }
        std::string l = buf.substr(0, end);
        buf.erase(0, end + 2);
        // The empty line that follows a final status ends the reply. Empty lines before it are
        // kept.
        if (final && l.empty())
            break;
        lines.push_back(l);
        // The code is read from offset 9, just after "MWTP/1.0 ". For example, "MWTP/1.0 200 OK"
        // gives 200, while lines of 12 characters or fewer give 0.
        int code = l.size() > 12 ? atoi(l.c_str() + 9) : 0;
        final = final || code >= 200;
    }
    close(fd);
    return lines;
}

// An order from eva; the default password matches her account row.
std::string Headers(const std::string& from, const std::string& to, const std::string& pass = "Geheim")
{
    return "from: " + from + "\r\nto: " + to + "\r\nuser: eva\r\npass: " + pass + "\r\n";
}

// The status lines of the stream without the keep-alive lines.
std::string Statuses(const std::vector<std::string>& lines)
{
    // Joins the status lines with '|', e.g. "MWTP/1.0 101 Dialing|MWTP/1.0 200 OK".
    std::string out;
    for (const std::string& l : lines)
        if (l.rfind("MWTP/", 0) == 0 && l.find(" 100 Continue") == std::string::npos)
            out += (out.empty() ? "" : "|") + l;
    return out;
}

struct RedialOnIsdn : ::testing::Test {
    isdnline::Line line;
    E2eServer& s = line.s;
    int port = 0;

    void SetUp() override
    {
        line.Create(Sig());
        // Eva may call outside numbers only, so special-rate numbers are refused in either role.
        line.Sql("INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, "
                 "allow_special, allow_abroad) VALUES ('u1', 'Eva Kurz', 'eva', 'Geheim', 'yes', '', '', '')");
        port = testenv::FreePort();
        E2eRule rule;
        rule.name = kName;
        // The rule carries the plug-in's own flag value plus the active flag.
        rule.flags = 0x0010061B | DLGF_ACTIVE;
        ASSERT_TRUE(s.Start({rule}, {"+r"}, "[odbc]\ndsn=orva\n[mwtp]\nport=" + std::to_string(port) + "\n"))
            << s.Log();
        // Jobs are sent only once the MWTP service reports that it listens on the port.
        ASSERT_TRUE(s.WaitLog("MWTP/2.0 service listening")) << s.Log();
    }
    void TearDown() override
    {
        // On failure, the line's state is shown before it is torn down.
        if (HasFailure())
            line.Show();
        line.Destroy();
    }
    // The count is cumulative across a test, which is why the loop below passes 1, 2 and 3.
    bool Finished(int n) { return line.Finished(kName, n); }
};

TEST_F(RedialOnIsdn, JobCallsTheUserThenTheTargetAndJoinsThem)
{
    std::vector<std::string> lines = Job(port, Headers("0301111", "0302222"));
    EXPECT_EQ(Statuses(lines), "MWTP/1.0 101 Dialing|MWTP/1.0 200 OK") << Join(lines);
    std::vector<int> out = line.Outgoing();
    ASSERT_EQ(out.size(), 2u) << s.Capi("calls");
    EXPECT_EQ(line.Field(out[0], "called"), "0301111");
    EXPECT_EQ(line.Field(out[1], "called"), "0302222");
    // Both legs must end up joined to each other by call transfer, "ect:" plus the other call's
    // id, within 10 seconds.
    EXPECT_TRUE(E2eWait([&] { return line.Field(out[0], "joined") == "ect:" + std::to_string(out[1]); }, 10000))
        << s.Capi("calls");
    EXPECT_EQ(line.Field(out[1], "joined"), "ect:" + std::to_string(out[0]));
    EXPECT_TRUE(isdnline::HasSeq(line.Heard(out[0], Sig()), {"p_connecting"})) << Join(line.Heard(out[0], Sig()));
    ASSERT_TRUE(Finished(1)) << s.Log();
    EXPECT_EQ(line.Sql("SELECT userid, phone_remote, phone_local, called, result FROM logfile"),
              "0|0301111|0302222||Redial");
    EXPECT_TRUE(line.CleanProtocol()) << s.Capi("violations");
}

TEST_F(RedialOnIsdn, BusyTargetGives602AndTheUserHearsWhy)
{
    // The simulator is told to report busy for this target before the job is sent.
    ASSERT_EQ(s.Capi("outgoing 0303333 busy"), "OK");
    std::vector<std::string> lines = Job(port, Headers("0301111", "0303333"));
    EXPECT_EQ(Statuses(lines), "MWTP/1.0 101 Dialing|MWTP/1.0 602 Busy") << Join(lines);
    std::vector<int> out = line.Outgoing();
    ASSERT_EQ(out.size(), 2u) << s.Capi("calls");
    EXPECT_EQ(line.Field(out[1], "reason"), "0x3491");
    ASSERT_TRUE(Finished(1)) << s.Log();
    // The user's leg ends with the dialog, after the good-bye.
    EXPECT_TRUE(E2eWait([&] { return line.Field(out[0], "ended") == "1"; }, 10000)) << s.Capi("calls");
    EXPECT_EQ(Join(line.Heard(out[0], Sig())), "p_connecting p_callfailed p_busy p_bye");
    EXPECT_EQ(line.Sql("SELECT result FROM logfile"), "Redial: Anschluss besetzt");
    EXPECT_TRUE(s.WaitLog(std::string(kName) + ": 0303333 busy"));
    EXPECT_TRUE(line.CleanProtocol()) << s.Capi("violations");
}

TEST_F(RedialOnIsdn, RefusedJobsPlaceNoCall)
{
    struct Case {
        std::string headers;
        const char* status;
        const char* row;
    } cases[] = {
        // A special-rate target, a special-rate number of the user, a wrong password.
        {Headers("0301111", "01901234"), "MWTP/1.0 403 Forbidden", "Redial: Zielnummer nicht erlaubt"},
        {Headers("01901234", "0302222"), "MWTP/1.0 403 Forbidden", "Redial: Rückrufnummer nicht erlaubt"},
        {Headers("0301111", "0302222", "falsch"), "MWTP/1.0 403 Forbidden", "Redial: Passwort falsch"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.row);
        line.Sql("DELETE FROM logfile");
        EXPECT_EQ(Statuses(Job(port, k.headers)), k.status);
        ASSERT_TRUE(Finished(++n)) << s.Log();
        EXPECT_EQ(line.Sql("SELECT result FROM logfile"), k.row);
    }
    // Across all three refusals no outgoing call was placed, and neither password appears in the
    // server log.
    EXPECT_TRUE(line.Outgoing().empty()) << s.Capi("calls");
    EXPECT_EQ(s.Log().find("Geheim"), std::string::npos);
    EXPECT_EQ(s.Log().find("falsch"), std::string::npos);
}

}  // namespace
