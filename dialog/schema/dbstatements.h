// Every statement the dialogs send to their data source. The texts run unchanged on
// SQLite and PostgreSQL; each '?' is a value bound as a parameter (never pasted into
// the text). Dates and times are bound as ISO text "YYYY-MM-DD HH:MM:SS" and the
// current time is such a parameter too, so both databases read and compare them alike.
// A NULL parameter in the COALESCE slots of DB_LOGFILE_UPDATE keeps the stored value.
#pragma once

// X(name, text, number of parameters)
#define DB_STATEMENTS(X) \
    /* account */ \
    X(DB_ACCOUNT_BY_USERID, \
      "SELECT userid, account, dbusername, dbpassword, allow_ext, allow_mobile, allow_special, allow_abroad " \
      "FROM account WHERE userid = ?", 1) \
    X(DB_ACCOUNT_BY_DBUSERNAME, \
      "SELECT userid, account, dbusername, dbpassword, allow_ext, allow_mobile, allow_special, allow_abroad " \
      "FROM account WHERE dbusername = ?", 1) \
    /* answer: mailboxes */ \
    X(DB_ANSWER_BY_NUMBER, \
      "SELECT phone_int, pin, email, greeting, pin_always, deny_msg FROM answer WHERE phone_int = ?", 1) \
    X(DB_ANSWER_BY_PIN, "SELECT phone_int FROM answer WHERE pin = ?", 1) \
    X(DB_ANSWER_INSERT, \
      "INSERT INTO answer (phone_int, pin, email, greeting, pin_always, deny_msg) " \
      "VALUES (?, '', '', '', '', '')", 1) \
    X(DB_ANSWER_SET_PIN, "UPDATE answer SET pin = ? WHERE phone_int = ?", 2) \
    X(DB_ANSWER_SET_GREETING, "UPDATE answer SET greeting = ? WHERE phone_int = ?", 2) \
    /* ringstop: callers of the call-through service */ \
    X(DB_RINGSTOP_BY_NUMBER, \
      "SELECT phone_remote, phone_last, exec_callback, allow_callback, allow_ext, allow_mobile, " \
      "allow_special, allow_abroad FROM ringstop WHERE phone_remote = ?", 1) \
    X(DB_RINGSTOP_INSERT, \
      "INSERT INTO ringstop (phone_remote, phone_last, exec_callback, allow_callback, allow_ext, " \
      "allow_mobile, allow_special, allow_abroad) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", 8) \
    X(DB_RINGSTOP_CALLBACK_ON, "UPDATE ringstop SET exec_callback = '1' WHERE phone_remote = ?", 1) \
    X(DB_RINGSTOP_CALLBACK_OFF, "UPDATE ringstop SET exec_callback = '' WHERE phone_remote = ?", 1) \
    X(DB_RINGSTOP_SET_LAST, "UPDATE ringstop SET phone_last = ? WHERE phone_remote = ?", 2) \
    /* logfile: the call log; rows are addressed by sortid and their unique entryid */ \
    X(DB_LOGFILE_UNPLAYED, \
      "SELECT userid, sortid, datetime, phone_remote, phone_local, called, calledid, result, record, " \
      "played, rec_ext, entryid FROM logfile WHERE phone_local = ? AND (played IS NULL OR played <> 'yes') " \
      "ORDER BY sortid", 1) \
    X(DB_LOGFILE_INSERT, \
      "INSERT INTO logfile (entryid, userid, sortid, datetime, phone_remote, phone_local, called, calledid, " \
      "result, record, played, rec_ext) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?)", 11) \
    X(DB_LOGFILE_UPDATE, \
      "UPDATE logfile SET userid = ?, phone_local = COALESCE(?, phone_local), called = COALESCE(?, called), " \
      "calledid = COALESCE(?, calledid), result = COALESCE(?, result), record = COALESCE(?, record), " \
      "rec_ext = COALESCE(?, rec_ext) WHERE sortid = ? AND entryid = ?", 9) \
    X(DB_LOGFILE_SET_PLAYED, "UPDATE logfile SET played = 'yes' WHERE record = ? AND phone_local = ?", 2) \
    X(DB_LOGFILE_DELETE, "DELETE FROM logfile WHERE sortid = ? AND entryid = ?", 2) \
    X(DB_LOGFILE_FAXES, \
      "SELECT userid, sortid, datetime, phone_remote, phone_local, called, calledid, result, record, " \
      "played, rec_ext, entryid FROM logfile WHERE rec_ext = 'pdf'", 0) \
    X(DB_LOGFILE_VOICE, \
      "SELECT userid, sortid, datetime, phone_remote, phone_local, called, calledid, result, record, " \
      "played, rec_ext, entryid FROM logfile WHERE rec_ext IN ('wav', 'mp3')", 0) \
    X(DB_LOGFILE_TODEL, \
      "SELECT userid, sortid, datetime, phone_remote, phone_local, called, calledid, result, record, " \
      "played, rec_ext, entryid FROM logfile WHERE rec_ext = 'todel'", 0) \
    X(DB_LOGFILE_SET_DELETED, "UPDATE logfile SET rec_ext = 'del' WHERE record = ?", 1) \
    /* copyout: sent and finally failed faxes */ \
    X(DB_COPYOUT_NOT_DELETED, \
      "SELECT userid, sortid, datetime, client, account, clip, phone_remote, record, status " \
      "FROM copyout WHERE record <> 'del'", 0) \
    X(DB_COPYOUT_SET_DELETED, "UPDATE copyout SET record = 'del' WHERE record = ?", 1) \
    X(DB_COPYOUT_INSERT, \
      "INSERT INTO copyout (userid, sortid, datetime, client, account, clip, phone_remote, record) " \
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", 8) \
    X(DB_COPYOUT_INSERT_FAILED, \
      "INSERT INTO copyout (userid, sortid, datetime, client, account, clip, phone_remote, record, status) " \
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", 9) \
    /* outtray: the fax queue */ \
    X(DB_OUTTRAY_BY_GUID, \
      "SELECT guid, status, options, size, numpages, filename, source, clip, sourcename, target, targetname, " \
      "auth_type, userid, account, email, clientip, clientid, useragent, tsid, created, repeat_count, " \
      "repeat_max, repeat_timeout, changed, nexttry FROM outtray WHERE guid = ?", 1) \
    X(DB_OUTTRAY_INSERT, \
      "INSERT INTO outtray (guid, status, options, size, numpages, filename, source, clip, sourcename, " \
      "target, targetname, auth_type, userid, account, email, clientip, clientid, useragent, tsid, created, " \
      "repeat_count, repeat_max, repeat_timeout) " \
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)", 22) \
    /* A try takes its row with DB_OUTTRAY_CLAIM (run as a query: its row count tells */ \
    /* whether it took); no update of a try touches a finished row (a cancel stays). */ \
    X(DB_OUTTRAY_CLAIM, \
      "UPDATE outtray SET status = 105, changed = ? WHERE guid = ? AND repeat_count < ? " \
      "AND (status < 100 OR status >= 200)", 3) \
    X(DB_OUTTRAY_SET_STATUS, \
      "UPDATE outtray SET repeat_count = ?, status = ?, changed = ? WHERE guid = ? AND repeat_count < ?", 5) \
    X(DB_OUTTRAY_SET_TRY, \
      "UPDATE outtray SET repeat_count = ?, status = ?, changed = ?, nexttry = ? WHERE guid = ? " \
      "AND repeat_count < ?", 6) \
    X(DB_OUTTRAY_RESET_STATUS, "UPDATE outtray SET status = 0 WHERE status < 200", 0) \
    /* outtray_claim: which server sends a row. A try takes the claim before the row */ \
    /* (run as a query: a row count of 0 means another server holds it, renewed after */ \
    /* the stale bound), renews it while it sends and drops it once the row is updated. */ \
    X(DB_OUTTRAY_CLAIM_TAKE, \
      "INSERT INTO outtray_claim (guid, claimer, renewed) VALUES (?, ?, ?) ON CONFLICT (guid) DO UPDATE " \
      "SET claimer = excluded.claimer, renewed = excluded.renewed WHERE outtray_claim.renewed < ?", 4) \
    X(DB_OUTTRAY_CLAIM_RENEW, "UPDATE outtray_claim SET renewed = ? WHERE guid = ? AND claimer = ?", 3) \
    X(DB_OUTTRAY_CLAIM_DROP, "DELETE FROM outtray_claim WHERE guid = ? AND claimer = ?", 2) \
    X(DB_OUTTRAY_CLAIM_BY_GUID, "SELECT guid, claimer, renewed FROM outtray_claim WHERE guid = ?", 1) \
    /* The queue's first run drops the server's own claims (its tries ended with the */ \
    /* process) and stale ones, then takes up the rows in work that no claim covers; */ \
    /* every later run takes up only the rows of claims gone stale. */ \
    X(DB_OUTTRAY_CLAIMS_DROP_OWN, "DELETE FROM outtray_claim WHERE claimer = ? OR renewed < ?", 2) \
    X(DB_OUTTRAY_RESET_UNCLAIMED, \
      "UPDATE outtray SET status = 0 WHERE status < 200 AND guid NOT IN (SELECT guid FROM outtray_claim)", 0) \
    X(DB_OUTTRAY_RESET_STALE, \
      "UPDATE outtray SET status = 0 WHERE status < 200 " \
      "AND guid IN (SELECT guid FROM outtray_claim WHERE renewed < ?)", 1) \
    X(DB_OUTTRAY_CLAIMS_DROP_STALE, "DELETE FROM outtray_claim WHERE renewed < ?", 1) \
    X(DB_OUTTRAY_DUE, \
      "SELECT guid, status, options, size, numpages, filename, source, clip, sourcename, target, targetname, " \
      "auth_type, userid, account, email, clientip, clientid, useragent, tsid, created, repeat_count, " \
      "repeat_max, repeat_timeout, changed, nexttry FROM outtray WHERE repeat_count < ? " \
      "AND (nexttry IS NULL OR nexttry < ?) AND (status < 100 OR status >= 200)", 2) \
    /* prompts, pronunciation, contacts, directory mapping */ \
    X(DB_PROMPT_BY_LABEL, "SELECT label, text FROM prompts WHERE label = ?", 1) \
    X(DB_SOUNDSLIKE_BY_TOKEN, "SELECT trans FROM soundslike WHERE token = ? ORDER BY rank", 1) \
    X(DB_CONTACT_BY_ID, \
      "SELECT userid, contactid, parentid, gender, title1, title2, firstname1, firstname2, lastname1, " \
      "lastname2, department, phone_int, phone_ext, phone_fax, email, away, visible, used, deny_msg " \
      "FROM contact WHERE contactid = ? AND used = 'yes'", 1) \
    X(DB_CONTACT_BY_PHONE, \
      "SELECT userid, contactid, parentid, gender, title1, title2, firstname1, firstname2, lastname1, " \
      "lastname2, department, phone_int, phone_ext, phone_fax, email, away, visible, used, deny_msg " \
      "FROM contact WHERE phone_int = ? AND used = 'yes'", 1) \
    X(DB_CONTACT_BY_FAX, \
      "SELECT userid, contactid, parentid, gender, title1, title2, firstname1, firstname2, lastname1, " \
      "lastname2, department, phone_int, phone_ext, phone_fax, email, away, visible, used, deny_msg " \
      "FROM contact WHERE phone_fax = ? AND used = 'yes'", 1) \
    X(DB_CONTACT_IDS_BY_NAME, "SELECT contactid FROM contact ORDER BY lastname1", 0) \
    X(DB_AD_ATTRIBUTES, "SELECT \"key\", attrib FROM ad_attributes", 0) \
    /* config and config_local */ \
    X(DB_CONFIG_BY_LABEL, "SELECT \"desc\", label, value FROM config WHERE label = ?", 1) \
    X(DB_CONFIG_SET, "UPDATE config SET value = ? WHERE label = ?", 2) \
    X(DB_CONFIG_INSERT, "INSERT INTO config (\"desc\", label, value) VALUES ('', ?, ?)", 2) \
    X(DB_CONFIG_SET_NEXT_CLEANUP, "UPDATE config SET value = ? WHERE label = 'nextCleanup'", 1) \
    X(DB_CONFIG_LOCAL_GET, \
      "SELECT userid, contactid, label, value FROM config_local WHERE userid = ? AND contactid = ? " \
      "AND label = ?", 3) \
    X(DB_CONFIG_LOCAL_SET, \
      "UPDATE config_local SET value = ? WHERE userid = ? AND contactid = ? AND label = ?", 4) \
    X(DB_CONFIG_LOCAL_INSERT, \
      "INSERT INTO config_local (userid, contactid, label, value) VALUES (?, ?, ?, ?)", 4)

#define DB_STATEMENT_TEXT(name, text, params) static const char* const name = text;
DB_STATEMENTS(DB_STATEMENT_TEXT)
#undef DB_STATEMENT_TEXT

// The catalogue as a table, for tools and checks that walk every statement.
struct DbStatement {
    const char* name;
    const char* sql;
    int params;
};
#define DB_STATEMENT_ROW(name, text, params) {#name, text, params},
static const DbStatement kDbStatements[] = {DB_STATEMENTS(DB_STATEMENT_ROW)};
#undef DB_STATEMENT_ROW

// Rows written in one second share a sortid; this bit in repeat_count ends a queued fax.
#define DB_OUTTRAY_FINISHED 0x10000000
