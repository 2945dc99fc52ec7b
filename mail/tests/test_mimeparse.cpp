// Mail addresses and the MIME parser: hand-made fixtures for the rules, and a mail
// written by Python's email package as a real mailer's output.
#include "testenv.h"
#include "mimeparse.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Each case is parsed into a fresh MailAddress; an accepted text is checked piece by piece and
// then formatted again, while a refused one must leave the struct as it was.
TEST(MailAddress, ParseAndFormat)
{
    // ok is the expected return of MailAddressParse, 1 or 0, and name, local, domain and formatted
    // are read only when it is 1. The accepted cases show three things: a display name is quoted
    // on formatting even when it was written bare, a bare address gets an empty name and angle
    // brackets, and blanks around the text are dropped.
    struct Case {
        const char* text;
        int ok;
        const char* name;
        const char* local;
        const char* domain;
        const char* formatted;
    } cases[] = {
        {"Max Muster <max.muster@example.org>", 1, "Max Muster", "max.muster", "example.org",
         "\"Max Muster\" <max.muster@example.org>"},
        {"\"Muster, Max\" <max@example.org>", 1, "Muster, Max", "max", "example.org",
         "\"Muster, Max\" <max@example.org>"},
        {"  0301234@fax.local  ", 1, "", "0301234", "fax.local", "<0301234@fax.local>"},
        {"<a_b-c@d-e.f>", 1, "", "a_b-c", "d-e.f", "<a_b-c@d-e.f>"},
        {"max+tag@example.org", 0, "", "", "", ""},
        {"max@example.org and more", 0, "", "", "", ""},
        {"<max@example.org> x", 0, "", "", "", ""},
        {"\"Ümlaut\" <max@exämple.org>", 0, "", "", "", ""},
        {"", 0, "", "", "", ""},
        {"<>", 0, "", "", "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        MailAddress a;
        // A refused parse must not touch the struct, so this marker in local shows whether
        // anything was written to it.
        a.local = "unchanged";
        // ASSERT ends the whole test at the first wrong return, because the field checks below
        // assume the expected outcome.
        ASSERT_EQ(MailAddressParse(&a, k.text), k.ok);
        if (!k.ok) {
            EXPECT_EQ(a.local, "unchanged");
            continue;
        }
        EXPECT_EQ(a.name, k.name);
        EXPECT_EQ(a.local, k.local);
        EXPECT_EQ(a.domain, k.domain);
        EXPECT_EQ(MailAddressFormat(&a), k.formatted);
    }
    // Long texts never reach the regular expressions; one at the limit is matched.
    MailAddress a;
    EXPECT_EQ(MailAddressParse(&a, std::string(MIME_MAX_ADDRESS - 8, 'n') + " <a@b.c>"), 1);
    EXPECT_EQ(a.name.size(), (size_t)MIME_MAX_ADDRESS - 8);
    // Over 200000 characters in a valid shape: refused by its length alone.
    EXPECT_EQ(MailAddressParse(&a, std::string(200000, 'a') + "@b.c"), 0);
    // The leading blanks count toward the length, so padding alone pushes an otherwise valid
    // address over the limit.
    EXPECT_EQ(MailAddressParse(&a, std::string(100000, ' ') + "<a@b.c>"), 0);
}

TEST(MimeText, SplitListAndLines)
{
    using V = std::vector<std::string>;
    // SmtpSplitList cuts at any of the given separator characters and trims blanks around each
    // item, but a separator inside single quotes stays part of its item.
    EXPECT_EQ(SmtpSplitList("Rechnung; tsid: 123, clip:'0301;99'", ";,"),
              (V{"Rechnung", "tsid: 123", "clip:'0301;99'"}));
    // Double quotes and angle brackets protect separators as well.
    EXPECT_EQ(SmtpSplitList("\"a;b\" <c;d> ; e", ";"), (V{"\"a;b\" <c;d>", "e"}));
    // A text made only of separators gives a single empty item, while an empty item between two
    // others is kept, as the next line shows.
    EXPECT_EQ(SmtpSplitList(";;", ";"), (V{""}));
    EXPECT_EQ(SmtpSplitList("a; ;b", ";"), (V{"a", "", "b"}));
    // CR LF, LF and a lone CR each end a line, and the empty line between two line ends is an item
    // of its own.
    EXPECT_EQ(MimeSplitLines("a\r\nb\nc\rd\r\n\r\ne"), (V{"a", "b", "c", "d", "", "e"}));
    // A line end at the very end adds no empty last item.
    EXPECT_EQ(MimeSplitLines("a\r\n"), (V{"a"}));
    // StrUnquote trims blanks and drops a surrounding pair of single or double quotes; an opening
    // quote without its partner is dropped too.
    EXPECT_EQ(StrUnquote("  'x y'  "), "x y");
    EXPECT_EQ(StrUnquote("\"open"), "open");
    // An empty prefix counts as no match, while a non-empty one is compared without regard to
    // case.
    EXPECT_FALSE(StrHasPrefixNoCase("fax.local", ""));
    EXPECT_TRUE(StrHasPrefixNoCase("FAX.local", "fax"));
    MimeHeaderValue h;
    // The main value and the parameter names come out in lower case. Quotes are stripped from
    // values while the semicolon inside them is kept, blanks around '=' are allowed, and a bare
    // word becomes a parameter with an empty value.
    MimeParseHeaderValue(&h, " Multipart/Mixed; Boundary=\"a;b\"; charset = 'utf-8' ; flag");
    EXPECT_EQ(h.value, "multipart/mixed");
    EXPECT_EQ(h.params["boundary"], "a;b");
    EXPECT_EQ(h.params["charset"], "utf-8");
    // count is checked before operator[], because operator[] inserts a missing key and the check
    // after it would pass anyway.
    EXPECT_EQ(h.params.count("flag"), 1u);
    EXPECT_EQ(h.params["flag"], "");
}

TEST(MimeParse, RulesOnHandMadeMails)
{
    // A boundary on a folded Content-Type line; a part without Content-Type is left
    // out; quoted-printable soft breaks and escapes; the closing line ends the walk.
    std::string mail =
        "From: \"Max Muster\" <max@example.org>\r\n"
        "To: Fax <0301234@fax.local>\r\n"
        "Reply-To: antwort@example.org\r\n"
        "Subject:  Rechnung  \r\n"
        "Content-Type: multipart/mixed;\r\n"
        "\tboundary=\"==b1\"\r\n"
        "\r\n"
        "preamble\r\n"
        "--==b1\r\n"
        "Content-Type: text/plain; charset=iso-8859-1\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "ab=\r\n"
        "cd=41=4   \r\n"
        "--==b1\r\n"
        "X-Nothing: here\r\n"
        "\r\n"
        "no type\r\n"
        "--==b1\r\n"
        "Content-Type: image/tiff; name=p.tif\r\n"
        "Content-Transfer-Encoding: BASE64\r\n"
        "Content-Disposition: attachment; filename=\"p.tif\"\r\n"
        "\r\n"
        "SUkq\r\n"
        "!!not base64!!\r\n"
        "AAgA\r\n"
        "--==b1--\r\n"
        "--==b1\r\n"
        "Content-Type: image/tiff\r\n"
        "\r\n"
        "after the end\r\n";
    MimeEntity e;
    ASSERT_EQ(MimeParseText(&e, mail), 1);
    // The top entity's type is stored in lower case; the header fields below fill from, to,
    // replyTo and subject, and the subject loses its surrounding blanks.
    EXPECT_EQ(e.contentType, "multipart/mixed");
    EXPECT_EQ(e.from.name, "Max Muster");
    EXPECT_EQ(e.to.local, "0301234");
    EXPECT_EQ(e.replyTo.domain, "example.org");
    EXPECT_EQ(e.subject, "Rechnung");
    // Two children: the part without Content-Type is left out, and the part after the closing
    // "--==b1--" line is never reached.
    ASSERT_EQ(e.children.size(), 2u);
    EXPECT_EQ(e.children[0].charset, "iso-8859-1");
    // "ab=" is a soft break, so "ab" and "cd" join without a line end, and "=41" becomes 'A'.
    EXPECT_EQ(std::string(e.children[0].body.begin(), e.children[0].body.end()), "abcdA@\n");  // "=4" takes the CR as its second digit
    const MimeEntity& t = e.children[1];
    // attachment and fileName come from Content-Disposition; the encoding name BASE64 is matched
    // without regard to case.
    EXPECT_EQ(t.attachment, 1);
    EXPECT_EQ(t.fileName, "p.tif");
    // The line that is not Base64 adds no bytes, so only the two valid lines make up the body. The
    // expected value needs an explicit length of six because it holds NUL bytes.
    EXPECT_EQ(std::string(t.body.begin(), t.body.end()), std::string("II*\0\x08\0", 6));
    std::vector<const MimeEntity*> found;
    // found receives pointers into e's tree, so they stay valid only while e lives unchanged; here
    // the search reaches the TIFF part among the children.
    MimeFindParts(&e, &found, "image/tiff", 999);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], &t);
    found.clear();
    // With 0 as the last argument nothing is found, although the part is there.
    MimeFindParts(&e, &found, "image/tiff", 0);
    EXPECT_TRUE(found.empty());

    // Without a closing line the parts between boundary lines stay, the rest is lost.
    MimeEntity open;
    // The second part after "--x" has no closing boundary, so it is dropped, and the mail still
    // counts as parsed.
    ASSERT_EQ(MimeParseText(&open, "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n"
                                   "Content-Type: text/plain\r\n\r\none\r\n--x\r\n"
                                   "Content-Type: text/plain\r\n\r\nlost\r\n"),
              1);
    ASSERT_EQ(open.children.size(), 1u);
    // The kept part's body is its one line together with that line's CR LF.
    EXPECT_EQ(std::string(open.children[0].body.begin(), open.children[0].body.end()), "one\r\n");

    // Refused: no Content-Type at the top, multipart without a boundary.
    MimeEntity none;
    EXPECT_EQ(MimeParseText(&none, "Subject: x\r\n\r\nbody\r\n"), 0);
    EXPECT_EQ(MimeParseText(&none, "Content-Type: multipart/mixed\r\n\r\n--x\r\n"), 0);
    // A plain body keeps its lines with CR LF.
    MimeEntity plain;
    // The type is stored in lower case, and every body line ends in CR LF, the last one too
    // although the input had none there.
    ASSERT_EQ(MimeParseText(&plain, "Content-Type: TEXT/Plain\r\n\r\na\r\n\r\nb"), 1);
    EXPECT_EQ(plain.contentType, "text/plain");
    EXPECT_EQ(std::string(plain.body.begin(), plain.body.end()), "a\r\n\r\nb\r\n");
}

// Builds a mail with depth nested multipart/mixed levels whose boundaries are b0 to b(depth-1),
// puts partsAtBottom TIFF parts into the innermost level and closes the levels innermost first.
// Nested(2, 1), for example, holds the top entity, one multipart child with boundary b1 and one
// TIFF part: three entities on two levels.
std::string Nested(int depth, int partsAtBottom)
{
    std::string m = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
    // Level i is opened as a part of level i-1; level 0 is the top entity's own Content-Type line.
    for (int i = 1; i < depth; ++i)
        m += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
             std::to_string(i) + "\r\n\r\n";
    for (int p = 0; p < partsAtBottom; ++p)
        m += "--b" + std::to_string(depth - 1) + "\r\nContent-Type: image/tiff\r\n\r\nx\r\n";
    // The closing lines run from the innermost level outward, so each level ends inside its
    // parent.
    for (int i = depth - 1; i >= 0; --i)
        m += "--b" + std::to_string(i) + "--\r\n";
    return m;
}

TEST(MimeParse, LimitsRefuseTheWholeMail)
{
    // Each case is one whole mail together with the expected return of MimeParseText. The top
    // entity counts as an entity, so Nested(1, MIME_MAX_ENTITIES - 1) holds exactly
    // MIME_MAX_ENTITIES of them and is accepted, while one TIFF part more is refused.
    struct Case {
        const char* name;
        std::string mail;
        int ok;
    } cases[] = {
        {"depth at the limit", Nested(MIME_MAX_DEPTH, 1), 1},
        {"one level deeper", Nested(MIME_MAX_DEPTH + 1, 1), 0},
        {"entities at the limit", Nested(1, MIME_MAX_ENTITIES - 1), 1},
        {"one entity more", Nested(1, MIME_MAX_ENTITIES), 0},
        {"10000 parts", Nested(1, 10000), 0},
        {"long folded header",
         "Content-Type: text/plain\r\nSubject: a" + [] {
             // Seventy continuation lines of 991 characters each (a blank and 990 'z'): each line
             // is short, but the unfolded subject runs to about 69,000 characters.
             std::string s;
             for (int i = 0; i < 70; ++i)
                 s += "\r\n " + std::string(990, 'z');
             return s;
         }() + "\r\n\r\nbody\r\n",
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MimeEntity e;
        // EXPECT rather than ASSERT, so every case is checked even after one fails.
        EXPECT_EQ(MimeParseText(&e, k.mail), k.ok);
    }
}

// A mail as Python's email package writes it: nested alternative part, an umlaut text
// in quoted-printable, a PDF and a TIFF in Base64 with 76-character lines.
TEST(MimeParse, MailWrittenByPythonsEmailPackage)
{
    // The script, the mail it writes and both files of expected bytes go into one temporary
    // folder, which is removed at the end.
    std::string dir = testenv::MakeTempDir("mime-");
    std::string script = dir + "make.py";
    // Besides the mail, the script writes the raw TIFF bytes (every byte value, 20 times over) and
    // the UTF-8 text, so the expected results come from the same data that was encoded.
    testenv::WriteFile(script, R"PY(
import sys
from email.mime.multipart import MIMEMultipart
from email.mime.application import MIMEApplication
from email.mime.text import MIMEText
from email import charset
cs = charset.Charset("utf-8")
cs.body_encoding = charset.QP
tiff = bytes(range(256)) * 20
pdf = b"%PDF-1.4\n" + bytes(range(200))
m = MIMEMultipart()
m["From"] = "Max Muster <max@example.org>"
m["To"] = "0301234@fax.local"
m["Subject"] = "tsid: 4930; " + " ".join("Wort%d" % i for i in range(30))
alt = MIMEMultipart("alternative")
t = MIMEText("", "plain")
t.set_payload("Grüße aus Köln " * 10, cs)
alt.attach(t)
alt.attach(MIMEText("<p>Hallo</p>", "html"))
m.attach(alt)
for data, sub in ((pdf, "pdf"), (tiff, "tiff")):
    p = MIMEApplication(data, _subtype=sub)
    if sub == "tiff":
        p.replace_header("Content-Type", "image/tiff")
    p.add_header("Content-Disposition", "attachment", filename="doc." + sub)
    m.attach(p)
open(sys.argv[1], "w").write(m.as_string(maxheaderlen=78))
open(sys.argv[2], "wb").write(tiff)
open(sys.argv[3], "wb").write(("Grüße aus Köln " * 10).encode())
)PY");
    // Prefers an executable /usr/bin/python3 and otherwise leaves the lookup to the shell's PATH.
    std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // A script that cannot run ends the test here, rather than leaving an empty mail to be parsed.
    ASSERT_EQ(testenv::ShellStatus(py + " " + script + " " + dir + "mail.eml " + dir + "tiff.bin " +
                                   dir + "text.bin"),
              0);
    MimeEntity e;
    ASSERT_EQ(MimeParseText(&e, testenv::ReadFile(dir + "mail.eml")), 1);
    // Three children at the top: the alternative part, the PDF and the TIFF.
    ASSERT_EQ(e.children.size(), 3u);
    // The package folds the long subject before blanks; unfolded it is whole again.
    std::string subject = "tsid: 4930;";
    for (int i = 0; i < 30; i++) subject += " Wort" + std::to_string(i);
    EXPECT_EQ(e.subject, subject);
    EXPECT_EQ(testenv::ReadFile(dir + "mail.eml").find(subject), std::string::npos);  // it was folded
    EXPECT_EQ(e.children[0].contentType, "multipart/alternative");
    // The alternative part has children of its own: the plain text first, then the HTML part.
    ASSERT_EQ(e.children[0].children.size(), 2u);
    const std::vector<uint8_t>& text = e.children[0].children[0].body;
    // The soft line breaks are gone (the encoder ends the text with one, too).
    EXPECT_EQ(std::string(text.begin(), text.end()), testenv::ReadFile(dir + "text.bin"));
    EXPECT_EQ(e.children[1].contentType, "application/pdf");
    EXPECT_EQ(e.children[1].fileName, "doc.pdf");
    std::vector<const MimeEntity*> found;
    // The search descends through the whole tree but finds only the TIFF part, whose Content-Type
    // the script replaced.
    MimeFindParts(&e, &found, "image/tiff", 999);
    ASSERT_EQ(found.size(), 1u);
    std::string tiff(found[0]->body.begin(), found[0]->body.end());
    EXPECT_EQ(tiff, testenv::ReadFile(dir + "tiff.bin"));
    // Reached only when no ASSERT above has ended the test early.
    testenv::RemoveTree(dir);
}

} // namespace
