-- Tables of the dialogs' data source, SQLite form (the embedded default).
-- Text compares without case as the dialogs expect (COLLATE NOCASE); yes-flags are
-- text ("yes" or empty); dates are ISO text "YYYY-MM-DD HH:MM:SS" in TIMESTAMP
-- columns, so the ODBC driver hands them out as date values.

CREATE TABLE account (
    userid        VARCHAR(63)  COLLATE NOCASE PRIMARY KEY,
    account       VARCHAR(255) COLLATE NOCASE,
    dbusername    VARCHAR(15)  COLLATE NOCASE,
    dbpassword    VARCHAR(15)  COLLATE NOCASE,
    allow_ext     VARCHAR(15)  COLLATE NOCASE,
    allow_mobile  VARCHAR(15)  COLLATE NOCASE,
    allow_special VARCHAR(15)  COLLATE NOCASE,
    allow_abroad  VARCHAR(15)  COLLATE NOCASE
);
CREATE INDEX account_dbusername ON account (dbusername);

CREATE TABLE answer (
    phone_int  VARCHAR(127) COLLATE NOCASE PRIMARY KEY,
    pin        VARCHAR(15)  COLLATE NOCASE,
    email      VARCHAR(255) COLLATE NOCASE,
    greeting   VARCHAR(63)  COLLATE NOCASE,
    pin_always VARCHAR(15)  COLLATE NOCASE,
    deny_msg   VARCHAR(15)  COLLATE NOCASE
);
-- The PIN login finds a mailbox by its PIN alone; a new mailbox starts without one.
CREATE UNIQUE INDEX answer_pin ON answer (pin) WHERE pin <> '';

CREATE TABLE ringstop (
    phone_remote   VARCHAR(127) COLLATE NOCASE PRIMARY KEY,
    phone_last     VARCHAR(127) COLLATE NOCASE,
    exec_callback  VARCHAR(15)  COLLATE NOCASE,
    allow_callback VARCHAR(15)  COLLATE NOCASE,
    allow_ext      VARCHAR(15)  COLLATE NOCASE,
    allow_mobile   VARCHAR(15)  COLLATE NOCASE,
    allow_special  VARCHAR(15)  COLLATE NOCASE,
    allow_abroad   VARCHAR(15)  COLLATE NOCASE
);

-- entryid tells apart rows written in the same second (same sortid).
CREATE TABLE logfile (
    userid       VARCHAR(63)   COLLATE NOCASE,
    sortid       VARCHAR(15)   COLLATE NOCASE,
    datetime     TIMESTAMP,
    phone_remote VARCHAR(127)  COLLATE NOCASE,
    phone_local  VARCHAR(127)  COLLATE NOCASE,
    called       VARCHAR(255)  COLLATE NOCASE,
    calledid     VARCHAR(63)   COLLATE NOCASE,
    result       VARCHAR(1023) COLLATE NOCASE,
    record       VARCHAR(63)   COLLATE NOCASE,
    played       VARCHAR(15)   COLLATE NOCASE,
    rec_ext      VARCHAR(15)   COLLATE NOCASE,
    entryid      VARCHAR(36)   COLLATE NOCASE NOT NULL UNIQUE DEFAULT (lower(hex(randomblob(16))))
);
CREATE INDEX logfile_sortid ON logfile (sortid);
CREATE INDEX logfile_phone_local ON logfile (phone_local);
CREATE INDEX logfile_record ON logfile (record);
CREATE INDEX logfile_rec_ext ON logfile (rec_ext);

CREATE TABLE prompts (
    label VARCHAR(63)   COLLATE NOCASE PRIMARY KEY,
    text  VARCHAR(1023) COLLATE NOCASE
);

CREATE TABLE soundslike (
    token VARCHAR(63)  COLLATE NOCASE,
    trans VARCHAR(255) COLLATE NOCASE,
    rank  INTEGER
);
CREATE INDEX soundslike_token ON soundslike (token);

CREATE TABLE contact (
    userid     VARCHAR(63)  COLLATE NOCASE,
    contactid  VARCHAR(63)  COLLATE NOCASE,
    parentid   VARCHAR(63)  COLLATE NOCASE,
    gender     VARCHAR(14)  COLLATE NOCASE,
    title1     VARCHAR(63)  COLLATE NOCASE,
    title2     VARCHAR(63)  COLLATE NOCASE,
    firstname1 VARCHAR(63)  COLLATE NOCASE,
    firstname2 VARCHAR(63)  COLLATE NOCASE,
    lastname1  VARCHAR(63)  COLLATE NOCASE,
    lastname2  VARCHAR(63)  COLLATE NOCASE,
    department VARCHAR(63)  COLLATE NOCASE,
    phone_int  VARCHAR(127) COLLATE NOCASE,
    phone_ext  VARCHAR(127) COLLATE NOCASE,
    phone_fax  VARCHAR(127) COLLATE NOCASE,
    email      VARCHAR(255) COLLATE NOCASE,
    away       VARCHAR(15)  COLLATE NOCASE,
    visible    VARCHAR(15)  COLLATE NOCASE,
    used       VARCHAR(15)  COLLATE NOCASE,
    deny_msg   VARCHAR(15)  COLLATE NOCASE
);
CREATE INDEX contact_contactid ON contact (contactid);
CREATE INDEX contact_phone_int ON contact (phone_int);
CREATE INDEX contact_phone_fax ON contact (phone_fax);

CREATE TABLE config (
    "desc" VARCHAR(255)  COLLATE NOCASE,
    label  VARCHAR(63)   COLLATE NOCASE PRIMARY KEY,
    value  VARCHAR(4095) COLLATE NOCASE
);

CREATE TABLE config_local (
    userid    VARCHAR(63)   COLLATE NOCASE NOT NULL,
    contactid VARCHAR(63)   COLLATE NOCASE NOT NULL,
    label     VARCHAR(63)   COLLATE NOCASE NOT NULL,
    value     VARCHAR(4095) COLLATE NOCASE,
    PRIMARY KEY (userid, contactid, label)
);

CREATE TABLE ad_attributes (
    "key"  VARCHAR(63)  COLLATE NOCASE,
    attrib VARCHAR(127) COLLATE NOCASE
);

CREATE TABLE copyout (
    userid       VARCHAR(63)  COLLATE NOCASE,
    sortid       VARCHAR(15)  COLLATE NOCASE,
    datetime     TIMESTAMP,
    client       VARCHAR(127) COLLATE NOCASE,
    account      VARCHAR(255) COLLATE NOCASE,
    clip         VARCHAR(127) COLLATE NOCASE,
    phone_remote VARCHAR(127) COLLATE NOCASE,
    record       VARCHAR(63)  COLLATE NOCASE,
    status       INTEGER
);
CREATE INDEX copyout_record ON copyout (record);

CREATE TABLE outtray (
    guid           VARCHAR(39)  COLLATE NOCASE PRIMARY KEY,
    status         INTEGER,
    options        INTEGER,
    size           INTEGER,
    numpages       INTEGER,
    filename       VARCHAR(63)  COLLATE NOCASE,
    source         VARCHAR(127) COLLATE NOCASE,
    clip           VARCHAR(127) COLLATE NOCASE,
    sourcename     VARCHAR(127) COLLATE NOCASE,
    target         VARCHAR(127) COLLATE NOCASE,
    targetname     VARCHAR(127) COLLATE NOCASE,
    auth_type      INTEGER,
    userid         VARCHAR(63)  COLLATE NOCASE,
    account        VARCHAR(255) COLLATE NOCASE,
    email          VARCHAR(127) COLLATE NOCASE,
    clientip       VARCHAR(63)  COLLATE NOCASE,
    clientid       VARCHAR(127) COLLATE NOCASE,
    useragent      VARCHAR(127) COLLATE NOCASE,
    tsid           VARCHAR(127) COLLATE NOCASE,
    created        TIMESTAMP,
    repeat_count   INTEGER,
    repeat_max     INTEGER,
    repeat_timeout INTEGER,
    changed        TIMESTAMP,
    nexttry        TIMESTAMP
);

-- Who is sending a row of the queue: one row per try in work, written by the server
-- that took it (claimer: host name and program folder) and renewed while it sends
-- (renewed: seconds since 1970, UTC). A start drops its own claims; a claim not
-- renewed for a while is taken as left by a server that stopped.
-- Tables added after the first version are made IF NOT EXISTS, so that orva-dbsetup
-- can add them to an existing database.
CREATE TABLE IF NOT EXISTS outtray_claim (
    guid    VARCHAR(39) COLLATE NOCASE PRIMARY KEY,
    claimer TEXT NOT NULL,
    renewed INTEGER NOT NULL
);
