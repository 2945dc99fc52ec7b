// Dialog support library: plain functions the dialog plug-ins share. Each takes the
// dialog's DialogRecord first and reaches the server only through the record's
// function table (database slots, Say, recording, mail, fax, directory), so every
// plug-in links its own copy with its own caches.
//
// Records are plain structures owned by the caller; every text field is a
// NUL-terminated array of the given size (so it holds one character less), and a
// lookup zero-fills its record before it fills it. Every SQL value is bound as a
// parameter (dialog/schema/dbstatements.h).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "dialogapi.h"

// ---- records ----------------------------------------------------------------------------

// A row of account. allow_ext .. allow_abroad (0 or 1) form the permission set that
// IsNumberAllowed reads: pass &rec.allow_ext.
struct AccountRecord {
    char userid[64];
    char account[256];
    char dbusername[16];
    char dbpassword[16];
    int32_t allow_ext;
    int32_t allow_mobile;
    int32_t allow_special;
    int32_t allow_abroad;
};

// A row of answer (a voice mailbox).
struct AnswerRecord {
    char phone_int[128];
    char pin[16];
    char email[256];
    char greeting[64];
    int32_t pin_always;
    int32_t deny_msg;
};

// A row of ringstop (a caller of the call-through service). The last four flags form
// a permission set in the same order as AccountRecord's: pass &rec.allow_ext.
struct RingstopRecord {
    char phone_remote[128];
    char phone_last[128];
    int32_t exec_callback;  // ParseYesNoNumber
    int32_t allow_callback;
    int32_t allow_ext;
    int32_t allow_mobile;
    int32_t allow_special;
    int32_t allow_abroad;
};

// An unplayed row of logfile.
struct MessageRecord {
    char userid[64];
    uint32_t time;  // creation TimeValue: the complement of the sortid read as hex
    char phone_remote[128];
    char phone_local[128];
    char record[64];
    char rec_ext[16];
};

// A contact (a row of contact, or a directory user). The plug-ins use arrays of 64.
struct ContactRecord {
    char userid[64];
    char contactid[64];
    char parentid[64];
    char gender[15];
    char title1[64];
    char title2[64];
    char firstname1[64];
    char firstname2[64];
    char lastname1[64];
    char lastname2[64];
    char department[64];
    char phone_int[128];
    char phone_ext[128];
    char phone_fax[128];
    char email[256];
    int32_t away;
    int32_t visible;
    int32_t used;
    int32_t deny_msg;
};

// The permission set: four consecutive i32 flags allow_ext, allow_mobile,
// allow_special, allow_abroad.
static_assert(offsetof(AccountRecord, allow_abroad) == offsetof(AccountRecord, allow_ext) + 12,
              "permission set is four consecutive words");
static_assert(offsetof(RingstopRecord, allow_abroad) == offsetof(RingstopRecord, allow_ext) + 12,
              "permission set is four consecutive words");

// The kind argument of SendNotificationMail and RecordVoiceMessage.
enum NotificationKind {
    NOTIFY_VOICE_MESSAGE = -1,  // a voice message, or a call without one
    NOTIFY_FAX_RECEIVED = -2,
    NOTIFY_FAX_SENT = -3,
    NOTIFY_FAX_NOT_SENT = -4
};

// Copy flags of PrintOrCopyFax and CopyFaxFiles.
enum { FAXCOPY_PDF = 2, FAXCOPY_TIF = 4 };

// ---- configuration rows (config, config_local) -------------------------------------------

// The value of the label's config row as a decimal number; -1 when the label is empty,
// the query fails, there is no row or the value is empty.
int GetConfigInt(DialogRecord* rec, const char* label);
// 1 when the value is "yes" or "true" (without regard to case), else 0.
int GetConfigBool(DialogRecord* rec, const char* label);
// The value cut to size - 1, or the empty text. Returns buf.
char* GetConfigString(DialogRecord* rec, char* buf, size_t size, const char* label);

// The first non-empty value of: config_local (user, contact) when both are given,
// config_local (user, "*") when a user is given, config (label). A malloc'ed copy the
// caller frees with free(), or NULL when all are missing or empty or the label is empty.
char* GetLocalConfig(DialogRecord* rec, const char* userid, const char* contactid, const char* label);
int GetLocalConfigInt(DialogRecord* rec, const char* userid, const char* contactid, const char* label);
long long GetLocalConfigInt64(DialogRecord* rec, const char* userid, const char* contactid,
                              const char* label);
int GetLocalConfigBool(DialogRecord* rec, const char* userid, const char* contactid, const char* label);
// Copies the value, or leaves the empty text. Returns buf.
char* GetLocalConfigString(DialogRecord* rec, char* buf, size_t size, const char* userid,
                           const char* contactid, const char* label);

// Writes the value (NULL = empty) at the level the arguments choose: user and contact,
// the user's "*" row, or config; a level whose select fails falls to the next lower.
// 1 done, 0 failed or nothing done (empty label).
int SetLocalConfig(DialogRecord* rec, const char* userid, const char* contactid, const char* label,
                   const char* value);
int SetLocalConfigInt64(DialogRecord* rec, const char* userid, const char* contactid,
                        const char* label, long long value);
int SetLocalConfigInt(DialogRecord* rec, const char* userid, const char* contactid, const char* label,
                      int value);
int SetLocalConfigBool(DialogRecord* rec, const char* userid, const char* contactid,
                       const char* label, int value);

// ---- lookups ---------------------------------------------------------------------------------

// key "sid" asks the directory; "userid" or "dbusername" the account table. 1 found.
int LookupAccount(DialogRecord* rec, AccountRecord* out, const char* key, const char* value);
// 1 when the mailbox of the internal number exists.
int LookupAnswer(DialogRecord* rec, AnswerRecord* out, const char* number);
// 1 when the row of the calling number (or "*") exists.
int LookupRingstopEntry(DialogRecord* rec, RingstopRecord* out, const char* number);
// Inserts the record as a new row; the result of DbExec.
int InsertRingstopEntry(DialogRecord* rec, const RingstopRecord* entry);
// Unplayed messages of the internal number, newest first; ext (or NULL) picks the
// class of recordings wanted (ClassifyRecordExt). The number of records filled.
int ListUnplayedMessages(DialogRecord* rec, MessageRecord* out, int capacity, const char* number,
                         const char* ext);
// Replaces the word in place by its lowest-ranked non-empty soundslike trans; 1 replaced.
int LookupSoundsLike(DialogRecord* rec, char* word, size_t size);
// 1 when the contact (used = yes; an id beginning S-1- asks the directory) was found.
int LookupContact(DialogRecord* rec, ContactRecord* out, const char* contactid);
// Contacts whose phone_int (phone_fax) equals the number, then directory users; the count.
int FindContactsByPhone(DialogRecord* rec, ContactRecord* out, int capacity, const char* number);
int FindContactsByFax(DialogRecord* rec, ContactRecord* out, int capacity, const char* number);
// Directory users whose attribute mapped to the contact field equals the value; the count.
int FindAdContacts(DialogRecord* rec, ContactRecord* out, int capacity, const char* field,
                   const char* value);
// The per-process map contact field -> directory attribute (from ad_attributes); 1 loaded.
int LoadAdAttributeMap(DialogRecord* rec);
// The mapped attribute of a contact field, or the empty text.
const char* AdAttributeFor(const char* field);
// Fills the contact from the directory user of the SID; 1 when the directory knows it.
int LoadAdContact(DialogRecord* rec, ContactRecord* out, const char* sid);
// Reads the per-process dial prefixes number_prefix and number_cc_prefix from config
// (at the start of every dialog of a plug-in that dials).
void LoadDialPrefixes(DialogRecord* rec);
// The number as the line is to dial it: digits, '*' and '#' only, a leading '+' written
// as the outside-line and international prefixes. A plug-in checks this string with
// IsNumberAllowed and dials exactly it. out may be the number itself; 1 done, 0 (and
// the empty text) when nothing dialable is left or it does not fit.
int DialString(DialogRecord* rec, const char* number, char* out, size_t size);
// 1 when the number may be dialled with the permission set (four consecutive flags
// allow_ext, allow_mobile, allow_special, allow_abroad, e.g. &account.allow_ext). The
// number is checked in its DialString form; '*' and '#' in it need allow_ext and
// allow_special.
int IsNumberAllowed(DialogRecord* rec, const char* number, const int32_t* permissions);

// ---- speaking (each through Say; returns its result) -----------------------------------------

// The text of the label's prompts row, then "@<pause>" when the pause is above 0.
int PlayPromptLabel(DialogRecord* rec, const char* label, int pauseMs);
// The greeting of the time of day; below 18000 s nothing (returns the seconds).
int PlayGreetingByTime(DialogRecord* rec, int secondsOfDay);
// Every decimal digit of the text, each followed by "@400".
int SayDigits(DialogRecord* rec, const char* text);
// The word's soundslike replacement (or the word), then "@<pause>" when above 0.
int SaySoundsLike(DialogRecord* rec, const char* word, int pauseMs);
// The full name then "@100"; the short name then "@200".
int SayContactName(DialogRecord* rec, const ContactRecord* contact);
int SayContactNameShort(DialogRecord* rec, const ContactRecord* contact);
// Says every contact's full and short name so speech synthesis prepares their prompts.
void GenerateContactPrompts(DialogRecord* rec);

// ---- conversions -----------------------------------------------------------------------------

// Copies a column value when it fits (NULL gives the empty text); 1 copied, 0 too long
// (logged, the field stays as it was).
int CopyDbField(char* field, size_t size, const char* value);
int IsYes(const char* value);
// NULL, "" or "no" 0, "yes" 1, else the decimal value.
int ParseYesNoNumber(const char* value);
// "wav", "pcm", "mp3" 1; "tif", "pdf" 2; else 0.
int ClassifyRecordExt(const char* ext);
// The display name into buf; NULL when there is no contact.
char* FormatContactName(DialogRecord* rec, const ContactRecord* contact, char* buf, size_t size);
// 1 when the text begins with "S-1-".
int IsSid(const char* text);

// ---- call log, recordings, faxes, mail ---------------------------------------------------

// Writes one logfile row (sortid 0: a new row; else updates the row this dialog wrote
// with that sortid) and returns its sortid. contact, result and fileName may be NULL.
uint32_t WriteLogfileEntry(DialogRecord* rec, uint32_t sortid, const ContactRecord* contact,
                           const char* result, const char* fileName, int ownerless);
// Rows written in one second share a sortid; the entry id tells them apart. Copies the
// entry id of the row this dialog wrote with the sortid into buf; 1 when known.
int LogfileEntryId(DialogRecord* rec, uint32_t sortid, char* buf, size_t size);
// Deletes the row this dialog wrote with the sortid; the result of DbExec (0 when unknown).
int DeleteLogfileEntry(DialogRecord* rec, uint32_t sortid);

// The wait of a recording (between RecordOpen and RecordClose), in steps of 100 ms:
// ends when the dialog is aborted, after maxSeconds, or when SilenceMs reaches the
// silence limit: timeoutSeconds at first, endTimeoutSeconds once the elapsed time is
// above timeoutSeconds. A timeoutSeconds of 0 or less skips the wait.
void WaitRecording(DialogRecord* rec, int timeoutSeconds, int endTimeoutSeconds, int maxSeconds);
// Records the caller's message (the limits answerphone_timeout, answerphone_endtimeout
// and answerphone_maxtime from config), stores it as .pcm (plus .mp3, .wav), logs it per
// recipient and notifies. 1 when a message was kept, 0 otherwise.
int RecordVoiceMessage(DialogRecord* rec, uint32_t sortid, const ContactRecord* contacts, int count,
                       int kind);
// Stores the fax of the dialog's fax buffer slot, logs, mails, prints or copies it.
// Returns the page count.
int StoreReceivedFax(DialogRecord* rec, uint32_t sortid, const ContactRecord* contacts, int count);
// Finishes what an earlier run of the server left while storing messages and faxes (the
// server was killed): a whole recording or fax is converted, logged and mailed late, an
// unfinished recording and half-made files are removed. The number finished.
int FinishStoredFiles(DialogRecord* rec);
// One mail to every mail address of the recipients. value: pages (-2), MWTP status
// (-4), seconds of message (-1). attachments may hold NULL entries. Returns the number
// of mails spooled.
int SendNotificationMail(DialogRecord* rec, const ContactRecord* contacts, int count,
                         const char* const* attachments, int attachmentCount, const char* preview,
                         int kind, int value);
// Prints the fax (path ending ".pdf") for recipient entries naming a printer, copies its
// files into folders for the others that are not mail addresses.
void PrintOrCopyFax(DialogRecord* rec, const ContactRecord* contacts, int count, const char* faxPath,
                    int copyFlags);
// Copies the fax's .pdf (flag 2) and .tif (flag 4) into the folder, never overwriting;
// 0, or the errno of the first copy that failed.
int CopyFaxFiles(DialogRecord* rec, const char* faxPath, const char* folder, int copyFlags);
// 1 when the text holds exactly one "@" and at least one ".".
int IsMailAddress(const char* text);
// 0 when the name is a printer (or the print system reports no error), else its error.
int CheckPrinter(const char* printer);
// HTML to plain text in place (never longer); returns text.
char* HtmlToText(char* text);

// ---- clean-up, job notification, fax to mail -------------------------------------------

struct MwtpJob;

// Deletes old received faxes, voice messages and sent faxes (the config rows
// delInFaxDays, delInMsgDays, delOutFaxDays) and marks their rows, at most once a day
// (nextCleanup). The plug-ins call it after every job or call.
void CleanupOldFiles(DialogRecord* rec);
// Tells the configured web application (notifyEnable, notifyServer, notifyPort,
// notifyPath) that the owner's data changed: an HTTP GET on a detached thread. Returns
// once the thread has taken its arguments (at most 5 s).
void NotifyJobActivity(DialogRecord* rec, const char* userid);
// Sends the job's document as a mail with a TIFF attachment to <target digits>@f2mDomain
// (the user's fax-to-mail settings). 1 when the mail was spooled, else 0 (logged).
int FaxToMail(DialogRecord* rec, const char* userid, const char* target, const MwtpJob* job);
