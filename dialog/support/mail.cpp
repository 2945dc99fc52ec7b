// The notification mail: one German mail (plain text and HTML, attachments, an
// inline preview picture) to every mail address of the recipients.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "files.h"
#include "log.h"
#include "mailmsg.h"
#include "mwtp/mwtpjob.h"
#include "strutil.h"
#include "supportinternal.h"
#include "timevalue.h"

// The German status texts come with the MWTP module where a plug-in links it.
const char* MwtpStatusTextDe(int status) __attribute__((weak));

namespace {

// Output longer than 1023 bytes is cut by vsnprintf.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Text put into the HTML part: the caller's number, station ids and names come from
// outside and must not become markup.
std::string Escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A header value keeps to one line.
std::string OneLine(std::string s)
{
    // Replacing CR and LF keeps a value from adding further header lines.
    for (char& c : s)
        if (c == '\r' || c == '\n')
            c = ' ';
    return s;
}

// Cuts UTF-8 text to at most n bytes without splitting a character.
std::string CutUtf8(std::string s, size_t n)
{
    // For "aä" (bytes 61 C3 A4) with n 2, the resize leaves 61 C3; C3 is a lead byte, so it is
    // dropped and "a" remains.
    if (s.size() <= n)
        return s;
    s.resize(n);
    while (!s.empty() && ((unsigned char)s.back() & 0xC0) == 0x80)
        s.pop_back();
    if (!s.empty() && ((unsigned char)s.back() & 0xC0) == 0xC0)
        s.pop_back();
    return s;
}

std::string Latin1(const std::string& utf8)
{
    // Utf8ToLatin1 converts in place on a terminated buffer, so the result ends at the first NUL.
    std::vector<char> buf(utf8.begin(), utf8.end());
    buf.push_back(0);
    Utf8ToLatin1(buf.data());
    return buf.data();
}

// One pass of the body: plain text or HTML. Texts are given in UTF-8 and stored in
// ISO-8859-1, the charset the parts declare.
struct Body {
    bool html;
    std::string text;
    void Add(const std::string& utf8) { text += Latin1(utf8); }
    // For text that is already ISO-8859-1; passing it through Add would convert it a second time.
    void AddRaw(const std::string& latin1) { text += latin1; }
    // A value: escaped in HTML.
    void Value(const std::string& utf8) { Add(html ? Escape(utf8) : utf8); }
    // A label row with its value; NULL value: "nicht übermittelt".
    void Row(const char* label, const std::string* value)
    {
        if (!html) {
            Add(std::string(label) + ":\n");
            if (value) {
                Add("\t");
                Value(*value);
                Add("\n\n");
            } else {
                Add("\t<nicht übermittelt>\n\n");
            }
            return;
        }
        Add(Format("<tr><td class=\"label\">%s:&nbsp;</td>", label));
        if (value) {
            Add("<td class=\"data\">");
            Value(*value);
            Add("</td></tr>");
        } else {
            Add("<td><i>nicht übermittelt</i></td></tr>");
        }
    }
};

long long FileBytes(const char* path)
{
    struct stat st;
    // Gives 0 for a null path or a file that cannot be stat'ed.
    return path && stat(path, &st) == 0 ? (long long)st.st_size : 0;
}

}  // namespace

int SendNotificationMail(DialogRecord* rec, const ContactRecord* contacts, int count,
                         const char* const* attachments, int attachmentCount, const char* preview, int kind,
                         int value)
{
    // Returns the number of addresses MailSend accepted; 0 when there is no valid address or the
    // mail cannot be created.
    if (!rec || !contacts || count <= 0)
        return 0;
    // 1. The addresses, each once.
    std::vector<std::string> addresses;
    for (int i = 0; i < count; i++) {
        for (const std::string& entry : support::SplitRecipients(contacts[i].email)) {
            if (!IsMailAddress(entry.c_str()))
                continue;
            bool seen = false;
            for (const std::string& a : addresses)
                seen = seen || strcasecmp(a.c_str(), entry.c_str()) == 0;
            if (!seen)
                addresses.push_back(entry);
        }
    }
    if (addresses.empty())
        return 0;
    std::vector<const char*> files;
    for (int i = 0; attachments && i < attachmentCount; i++)
        if (attachments[i])
            files.push_back(attachments[i]);
    // Whether any file is attached changes the subject and the wording of the body.
    bool attached = !files.empty();

    // 2. The caller, when exactly one contact has the number.
    std::string remote = rec->remoteNumber;
    std::string callerName;
    if (!remote.empty()) {
        // Two slots are enough to tell one match from several: a name is shown only when n is
        // exactly 1.
        ContactRecord found[2];
        int n = FindContactsByPhone(rec, found, 2, rec->remoteNumber);
        // Only for a received fax is the fax number tried, and only when no phone number matched.
        if (kind == NOTIFY_FAX_RECEIVED && n == 0)
            n = FindContactsByFax(rec, found, 2, rec->remoteNumber);
        char name[256];
        if (n == 1 && FormatContactName(rec, &found[0], name, sizeof name))
            callerName = name;
    }

    // 3. Time and station id.
    TimeValue now = TimeNow();
    time_t nowT = (time_t)now;
    struct tm t;
    localtime_r(&nowT, &t);
    // Trims the station id in place inside rec, so callers see the trimmed value.
    StrTrim(rec->remoteStationId);
    std::string station = rec->remoteStationId;

    // 4. Subject.
    const MwtpJob* job = rec->job;
    // toName is read only from job versions above 16, and options only from versions above 17.
    std::string toName = job && job->version > 16 && job->toName[0] ? std::string(job->toName) : "";
    std::string subject;
    switch (kind) {
    case NOTIFY_FAX_SENT:
    case NOTIFY_FAX_NOT_SENT: {
        const char* verb = kind == NOTIFY_FAX_SENT ? "Fax versandt an" : "Fax nicht versandt an";
        subject = toName.empty() ? Format("%s %s", verb, remote.c_str())
                                 : Format("%s %s (%s)", verb, remote.c_str(), toName.c_str());
        if (kind == NOTIFY_FAX_NOT_SENT && job && job->version > 17) {
            if (job->options & MWTP_OPT_RETRY_FOLLOWS)
                subject += " [Wird wiederholt]";
            if (job->options & MWTP_OPT_FAILED_FOR_GOOD)
                subject += "  [Letzter Versuch]";
        }
        break;
    }
    case NOTIFY_VOICE_MESSAGE:
        subject = remote.empty() ? "Anruf in Abwesenheit" : Format("Anruf in Abwesenheit von %s", remote.c_str());
        if (!attached)
            subject += " ohne Nachricht";
        break;
    default:
        if (!station.empty())
            subject = remote.empty() ? Format("Fax empfangen von '%s'", station.c_str())
                                     : Format("Fax empfangen von %s ('%s')", remote.c_str(), station.c_str());
        else
            subject = remote.empty() ? "Fax empfangen" : Format("Fax empfangen von %s", remote.c_str());
        break;
    }
    // Kept to one line and to at most 255 bytes without splitting a character.
    subject = CutUtf8(OneLine(subject), 255);

    // 5. The mail and its containers.
    MailMessage* mail = rec->api.MailCreate(nullptr, nullptr, subject.c_str());
    if (!mail)
        return 0;
    // mixed holds the body and the attachments; alternative inside it holds the plain and HTML
    // versions.
    int mixed = rec->api.MailAddPart(mail, 0, "multipart/mixed", nullptr, 0);
    int alternative = rec->api.MailAddPart(mail, mixed, "multipart/alternative", nullptr, 0);

    char systemName[256];
    GetConfigString(rec, systemName, sizeof systemName, "textSystemName");
    StrTrim(systemName);
    char signature[4096];
    GetConfigString(rec, signature, sizeof signature, "editSignature");
    StrTrim(signature);

    // Room for the body text. With a preview it grows by the base64 size of the picture: a
    // 3000-byte preview gives 8224 + 4000 = 12224.
    size_t limit = preview ? 8224 + (size_t)(FileBytes(preview) * 4 / 3) : 8192;
    // Only the first recipient's line number is shown in the body.
    const ContactRecord& first = contacts[0];

    // 6. Plain text, then HTML.
    for (int pass = 0; pass < 2; pass++) {
        Body b{pass == 1, ""};
        if (b.html) {
            b.Add("<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=ISO-8859-1\">"
                  "<meta name=\"viewport\" content=\"width=400;maximum-scale=1.0\"></head>"
                  "<style type=\"text/css\">"
                  "body {font-family:Verdana,sans-serif;font-size:12px;-webkit-text-size-adjust:none;} "
                  ".label {white-space:nowrap;} "
                  ".data {font-weight:bold;white-space:nowrap;} "
                  ".preview {margin-left:16px;margin-bottom:16px;width:216px;height:auto;float:right;} "
                  "@media screen and (max-device-width: 480px) {"
                  ".preview {margin-left:16px;margin-bottom:16px;width:108px;height:auto;float:none;}"
                  "}</style><body><center>"
                  "<table width=\"100%\" cellpadding=\"6px\" style=\"background-color:#ebebfa\">"
                  "<tr><td style=\"text-align:center;font-weight:bold;background-color:#f8f8f8\">");
            b.Value(subject);
            b.Add("</td></tr><tr><td valign=\"top\">");
        }
        // The opening sentence.
        bool fax = kind != NOTIFY_VOICE_MESSAGE;
        b.Value(systemName[0] ? systemName : fax ? "Der Faxserver" : "Das Voicemail-System");
        switch (kind) {
        case NOTIFY_FAX_RECEIVED: b.Add(" hat ein Fax entgegengenommen."); break;
        case NOTIFY_FAX_SENT: b.Add(" hat ein Fax versandt."); break;
        case NOTIFY_FAX_NOT_SENT: {
            b.Add(" konnte ein Fax nicht zustellen. Letzter Status: ");
            // The weak symbol is null when the MWTP module is not linked, and the bare status
            // number is shown instead.
            std::string status = MwtpStatusTextDe ? MwtpStatusTextDe(value) : Format("%d", value);
            b.Add(b.html ? "<i>" : "");
            b.Value(status);
            b.Add(b.html ? "</i>." : ".");
            if (job && job->version > 17) {
                if (job->options & MWTP_OPT_RETRY_FOLLOWS)
                    b.Add(" Der Versandversuch wird wiederholt.");
                if (job->options & MWTP_OPT_FAILED_FOR_GOOD)
                    b.Add(" Dies war der letzte Versandversuch.");
            }
            break;
        }
        default:
            b.Add(attached ? " hat eine Sprachnachricht entgegengenommen." : " hat einen Anruf entgegengenommen.");
            break;
        }

        // The date.
        std::string date = Format("%d.%d.%d, %d:%02d Uhr", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
                                  t.tm_min);
        if (b.html) {
            b.Add("<br><br>");
            if (preview)
                b.Add(Format("   <img src=\"cid:%s\" align=\"right\" class=\"preview\">\n",
                             Escape(PathFileName(preview)).c_str()));
            b.Add("<table>");
        } else {
            b.Add("\n");  // the sentence ends its line; the rows follow without a gap
        }
        b.Row("Datum/Uhrzeit", &date);

        if (kind == NOTIFY_FAX_RECEIVED) {
            if (value > 0) {
                // Here value is the page count, and the duration is measured from the start of the
                // call to now.
                std::string seconds = Format("%d Sekunden", (int)(now - rec->started));
                std::string size = Format("%d Seite%s", value, value >= 2 ? "n" : "");
                b.Row("Dauer", &seconds);
                b.Row("Umfang", &size);
            }
            // A null value prints "nicht übermittelt".
            b.Row("Senderkennung", station.empty() ? nullptr : &station);
        } else if (kind == NOTIFY_VOICE_MESSAGE && value >= 1) {
            std::string seconds = Format("%d Sekunden", value);
            b.Row("Dauer", &seconds);
        }
        if ((kind == NOTIFY_FAX_SENT || kind == NOTIFY_FAX_NOT_SENT) && !station.empty())
            b.Row("Empfängerkennung", &station);

        // The counterpart.
        std::string counterpart = remote;
        // The caller's name is added only for incoming kinds, where the remote side is the caller.
        if ((kind == NOTIFY_VOICE_MESSAGE || kind == NOTIFY_FAX_RECEIVED) && !callerName.empty())
            counterpart += " (" + callerName + ")";
        b.Row(fax && kind != NOTIFY_FAX_RECEIVED ? "Gegenstelle" : "Anrufernummer",
              remote.empty() ? nullptr : &counterpart);
        if ((kind == NOTIFY_FAX_SENT || kind == NOTIFY_FAX_NOT_SENT) && !toName.empty())
            b.Row("Empfänger", &toName);
        if (first.phone_int[0]) {
            std::string line = first.phone_int;
            b.Row(kind == NOTIFY_FAX_RECEIVED ? "Faxanschluss" : kind == NOTIFY_VOICE_MESSAGE ? "Anschluss" : "Benutzer",
                  &line);
        }
        if (b.html)
            b.Add("</table><br>");

        // The closing sentence.
        if (attached && kind == NOTIFY_FAX_RECEIVED)
            b.Add("Das empfangene Fax wurde als Dateianhang an diese Benachrichtigung angefügt. ");
        else if (attached && kind == NOTIFY_FAX_SENT)
            b.Add("Das versandte Fax wurde als Dateianhang an diese Benachrichtigung angefügt. ");
        else if (attached && kind == NOTIFY_FAX_NOT_SENT)
            b.Add("Das nicht versandte Fax wurde als Dateianhang an diese Benachrichtigung angefügt. ");
        else if (kind == NOTIFY_VOICE_MESSAGE)
            b.Add(attached ? "Die Sprachnachricht wurde als Dateianhang an diese Benachrichtigung angefügt. "
                           : "Der Anrufer hat keine Nachricht hinterlassen. ");

        // The list of recipients is shown only when the mail goes to two or more addresses.
        if (addresses.size() >= 2) {
            b.Add("Diese Benachrichtigung wurde an die folgenden Empfänger verschickt:\n");
            if (b.html) {
                b.Add("<ul>");
                for (const std::string& a : addresses)
                    b.Add("<li><i>" + Escape(a) + "</i></li>");
                b.Add("</ul><br></td></tr>");
            } else {
                b.Add("\n");
                for (const std::string& a : addresses)
                    b.Add("\t" + a + "\n");
                b.Add("\n\n");
            }
        } else {
            b.Add(b.html ? "<br></td></tr>" : "\n\n");
        }

        // The signature: HTML as it is, or as plain text.
        if (signature[0]) {
            if (b.html) {
                b.Add("<tr><td style=\"font-size:10px;text-align:justify;background-color:#f8f8f8\">");
                // The HTML pass inserts the signature as markup, without escaping.
                b.Add(signature);
                b.Add("</td></tr>");
            } else {
                std::string latin = Latin1(signature);
                std::vector<char> buf(latin.begin(), latin.end());
                buf.push_back(0);
                // The plain pass converts the signature to ISO-8859-1 first and then strips its
                // markup, so it is added raw.
                HtmlToText(buf.data());
                b.Add("---\n");
                b.AddRaw(buf.data());
                b.Add("\n\n");
            }
        }
        if (b.html)
            b.Add("</table></center></body></html>");

        // Each body is cut to one byte less than limit.
        if (b.text.size() > limit - 1)
            b.text.resize(limit - 1);
        if (!b.html) {
            rec->api.MailAddPart(mail, alternative, "text/plain; charset=ISO-8859-1", b.text.c_str(), 0);
        } else if (preview) {
            // A related part keeps the HTML together with its inline preview picture.
            int related = rec->api.MailAddPart(mail, alternative, "multipart/related", nullptr, 0);
            rec->api.MailAddPart(mail, related, "text/html; charset=ISO-8859-1", b.text.c_str(), 0);
            rec->api.MailAddPart(mail, related, nullptr, preview, MAILPART_FILE | MAILPART_BASE64 | MAILPART_INLINE);
        } else {
            rec->api.MailAddPart(mail, alternative, "text/html; charset=ISO-8859-1", b.text.c_str(), 0);
        }
    }

    // 7. Attachments.
    for (const char* f : files)
        rec->api.MailAddPart(mail, mixed, nullptr, f, MAILPART_FILE | MAILPART_BASE64);

    // 8. One spool file per address.
    int sent = 0;
    // One message object is sent once per address, swapping only the recipient; sent counts sends
    // that returned 1.
    for (const std::string& a : addresses) {
        if (mail->to)
            rec->api.MemFree(mail->to);
        mail->to = rec->api.MemStrdup(a.c_str());
        if (rec->api.MailSend(mail, nullptr, 0) == 1)
            sent++;
    }
    if (mail->to)
        rec->api.MemFree(mail->to);
    // The recipient is freed here and cleared before MailFree.
    mail->to = nullptr;
    rec->api.MailFree(mail);
    return sent;
}
