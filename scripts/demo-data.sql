-- The demo's own rows, added to the demo data source once: one voice mailbox (2201)
-- and the contact it belongs to, whose notifications go to the demo's mail spool.
INSERT OR IGNORE INTO answer (phone_int, pin, email, greeting, pin_always, deny_msg)
    VALUES ('2201', '', '', '', '', '');
INSERT INTO contact (userid, contactid, parentid, gender, title1, title2, firstname1, firstname2,
                     lastname1, lastname2, department, phone_int, phone_ext, phone_fax, email,
                     away, visible, used, deny_msg)
    SELECT 'demo', 'demo-2201', '', 'frau', '', '', 'Erika', '', 'Muster', '', 'Demo', '2201', '',
           '', 'erika.muster@example.org', '', 'yes', 'yes', ''
    WHERE NOT EXISTS (SELECT 1 FROM contact WHERE contactid = 'demo-2201');
-- A registered caller of the call-through (2300): the demo's calling number 5550100, which
-- the line presents as 05550100; outside numbers, and a call-back when asked for.
INSERT OR IGNORE INTO ringstop (phone_remote, phone_last, exec_callback, allow_callback,
                                allow_ext, allow_mobile, allow_special, allow_abroad)
    VALUES ('05550100', '', '', 'yes', 'yes', '', '', '');
-- The account that orders call-back and fax jobs over MWTP (user "demo"). Its password
-- is drawn at random when the row is made; read it from the data source.
INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile,
                     allow_special, allow_abroad)
    SELECT 'demo', 'Demo', 'demo', lower(hex(randomblob(6))), 'yes', '', '', ''
    WHERE NOT EXISTS (SELECT 1 FROM account WHERE dbusername = 'demo');

-- Fax: Erika Muster's fax number is 2299 (faxes to it are stored and mailed to her).
UPDATE contact SET phone_fax = '2299' WHERE contactid = 'demo-2201' AND phone_fax = '';
-- Numbers without the outside-line prefix 0 are internal ones; after it, international
-- numbers begin with 00 (the dial permissions tell outside, mobile, special and foreign
-- numbers apart by them).
UPDATE config SET value = '0' WHERE label = 'number_prefix' AND value = '';
UPDATE config SET value = '00' WHERE label = 'number_cc_prefix' AND value = '';
