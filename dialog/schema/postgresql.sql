-- Tables of the dialogs' data source, PostgreSQL form (the same tables as sqlite.sql).
-- Text compares without case as the dialogs expect (citext); each width is a domain
-- so that too long values are refused rather than cut; yes-flags are text ("yes" or
-- empty); dates are bound as ISO text "YYYY-MM-DD HH:MM:SS".

CREATE EXTENSION IF NOT EXISTS citext;
CREATE DOMAIN citext14 AS citext CHECK (char_length(VALUE) <= 14);
CREATE DOMAIN citext15 AS citext CHECK (char_length(VALUE) <= 15);
CREATE DOMAIN citext36 AS citext CHECK (char_length(VALUE) <= 36);
CREATE DOMAIN citext39 AS citext CHECK (char_length(VALUE) <= 39);
CREATE DOMAIN citext63 AS citext CHECK (char_length(VALUE) <= 63);
CREATE DOMAIN citext127 AS citext CHECK (char_length(VALUE) <= 127);
CREATE DOMAIN citext255 AS citext CHECK (char_length(VALUE) <= 255);
CREATE DOMAIN citext1023 AS citext CHECK (char_length(VALUE) <= 1023);
CREATE DOMAIN citext4095 AS citext CHECK (char_length(VALUE) <= 4095);

CREATE TABLE account (
    userid        citext63 PRIMARY KEY,
    account       citext255,
    dbusername    citext15,
    dbpassword    citext15,
    allow_ext     citext15,
    allow_mobile  citext15,
    allow_special citext15,
    allow_abroad  citext15
);
CREATE INDEX account_dbusername ON account (dbusername);

CREATE TABLE answer (
    phone_int  citext127 PRIMARY KEY,
    pin        citext15,
    email      citext255,
    greeting   citext63,
    pin_always citext15,
    deny_msg   citext15
);
-- The PIN login finds a mailbox by its PIN alone; a new mailbox starts without one.
CREATE UNIQUE INDEX answer_pin ON answer (pin) WHERE pin <> '';

CREATE TABLE ringstop (
    phone_remote   citext127 PRIMARY KEY,
    phone_last     citext127,
    exec_callback  citext15,
    allow_callback citext15,
    allow_ext      citext15,
    allow_mobile   citext15,
    allow_special  citext15,
    allow_abroad   citext15
);

-- entryid tells apart rows written in the same second (same sortid).
CREATE TABLE logfile (
    userid       citext63,
    sortid       citext15,
    datetime     TIMESTAMP,
    phone_remote citext127,
    phone_local  citext127,
    called       citext255,
    calledid     citext63,
    result       citext1023,
    record       citext63,
    played       citext15,
    rec_ext      citext15,
    entryid      citext36 NOT NULL UNIQUE DEFAULT (gen_random_uuid()::text)
);
CREATE INDEX logfile_sortid ON logfile (sortid);
CREATE INDEX logfile_phone_local ON logfile (phone_local);
CREATE INDEX logfile_record ON logfile (record);
CREATE INDEX logfile_rec_ext ON logfile (rec_ext);

CREATE TABLE prompts (
    label citext63 PRIMARY KEY,
    text  citext1023
);

CREATE TABLE soundslike (
    token citext63,
    trans citext255,
    rank  INTEGER
);
CREATE INDEX soundslike_token ON soundslike (token);

CREATE TABLE contact (
    userid     citext63,
    contactid  citext63,
    parentid   citext63,
    gender     citext14,
    title1     citext63,
    title2     citext63,
    firstname1 citext63,
    firstname2 citext63,
    lastname1  citext63,
    lastname2  citext63,
    department citext63,
    phone_int  citext127,
    phone_ext  citext127,
    phone_fax  citext127,
    email      citext255,
    away       citext15,
    visible    citext15,
    used       citext15,
    deny_msg   citext15
);
CREATE INDEX contact_contactid ON contact (contactid);
CREATE INDEX contact_phone_int ON contact (phone_int);
CREATE INDEX contact_phone_fax ON contact (phone_fax);

CREATE TABLE config (
    "desc" citext255,
    label  citext63 PRIMARY KEY,
    value  citext4095
);

CREATE TABLE config_local (
    userid    citext63 NOT NULL,
    contactid citext63 NOT NULL,
    label     citext63 NOT NULL,
    value     citext4095,
    PRIMARY KEY (userid, contactid, label)
);

CREATE TABLE ad_attributes (
    "key"  citext63,
    attrib citext127
);

CREATE TABLE copyout (
    userid       citext63,
    sortid       citext15,
    datetime     TIMESTAMP,
    client       citext127,
    account      citext255,
    clip         citext127,
    phone_remote citext127,
    record       citext63,
    status       INTEGER
);
CREATE INDEX copyout_record ON copyout (record);

CREATE TABLE outtray (
    guid           citext39 PRIMARY KEY,
    status         INTEGER,
    options        INTEGER,
    size           INTEGER,
    numpages       INTEGER,
    filename       citext63,
    source         citext127,
    clip           citext127,
    sourcename     citext127,
    target         citext127,
    targetname     citext127,
    auth_type      INTEGER,
    userid         citext63,
    account        citext255,
    email          citext127,
    clientip       citext63,
    clientid       citext127,
    useragent      citext127,
    tsid           citext127,
    created        TIMESTAMP,
    repeat_count   INTEGER,
    repeat_max     INTEGER,
    repeat_timeout INTEGER,
    changed        TIMESTAMP,
    nexttry        TIMESTAMP
);

-- Who is sending a row of the queue (see sqlite.sql); added to existing databases by
-- orva-dbsetup, hence IF NOT EXISTS.
CREATE TABLE IF NOT EXISTS outtray_claim (
    guid    citext39 PRIMARY KEY,
    claimer TEXT NOT NULL,
    renewed BIGINT NOT NULL
);
