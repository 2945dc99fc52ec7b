#!/usr/bin/env python3
"""A directory server for the directory tests: Debian's slapd on loopback, in a folder
of the test's own, laid out the way the synchronisation expects a directory of user
accounts to look (a rootDSE naming the user and schema contexts, attributeSchema
entries for the string attributes, users with binary SIDs and account-control bits).

  slapd_fixture.py prepare FOLDER USERS [notls]

makes the certificates, the configuration and the database in FOLDER and prints
key=value lines: two free loopback ports (claimed as testenv claims its own), the configuration file and the listener
URLs to start slapd with (with notls, a server without TLS) (the test starts it as its own child and ends it), the CA
file, the base, the administrator and the password. Nothing is written outside FOLDER.
"""
import base64
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from testports import free_port  # noqa: E402

BASE = "DC=example,DC=test"
SCHEMA_DN = "CN=Schema,CN=Configuration," + BASE
ADMIN = "CN=admin," + BASE
PASSWORD = "fixture-secret"
SIZE_LIMIT = 500

# A small schema: only what the tests touch. OIDs from the documentation arc.
ARC = "1.3.6.1.4.1.32473.7"
SCHEMA = f"""
attributetype ( {ARC}.1.1 NAME 'objectSid' EQUALITY octetStringMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( {ARC}.1.2 NAME 'objectGUID' EQUALITY octetStringMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( {ARC}.1.3 NAME 'userAccountControl' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( {ARC}.1.4 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch
  SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( {ARC}.1.5 NAME 'objectCategory' EQUALITY caseIgnoreMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( {ARC}.1.6 NAME 'otherTelephone' EQUALITY caseIgnoreMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( {ARC}.1.7 NAME 'ipPhone' EQUALITY caseIgnoreMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( {ARC}.1.8 NAME 'accountExpires' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( {ARC}.1.9 NAME 'pwdLastSet' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( {ARC}.1.10 NAME 'department' EQUALITY caseIgnoreMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( {ARC}.1.11 NAME 'whenCreated' EQUALITY generalizedTimeMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 SINGLE-VALUE )
attributetype ( {ARC}.1.12 NAME 'lDAPDisplayName' EQUALITY caseIgnoreMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( {ARC}.1.13 NAME 'oMSyntax' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( {ARC}.1.14 NAME 'isSingleValued' EQUALITY booleanMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.7 SINGLE-VALUE )
attributetype ( {ARC}.1.15 NAME 'rangeUpper' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( {ARC}.1.16 NAME 'defaultNamingContext'
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )
attributetype ( {ARC}.1.17 NAME 'schemaNamingContext'
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )
objectclass ( {ARC}.2.1 NAME 'user' SUP inetOrgPerson STRUCTURAL
  MAY ( objectSid $ objectGUID $ userAccountControl $ sAMAccountName $ objectCategory $
        otherTelephone $ ipPhone $ accountExpires $ pwdLastSet $ department $ whenCreated ) )
objectclass ( {ARC}.2.2 NAME 'attributeSchema' SUP top STRUCTURAL
  MUST ( cn $ lDAPDisplayName ) MAY ( oMSyntax $ isSingleValued $ rangeUpper ) )
"""

# attributeSchema entries: name, oMSyntax, single-valued, rangeUpper (None: no limit).
ATTRIBUTES = [
    ("givenName", 64, True, 64), ("sn", 64, True, 64), ("title", 64, True, 128),
    ("department", 64, True, 64), ("telephoneNumber", 64, True, 64),
    ("otherTelephone", 64, False, 64), ("mobile", 64, True, 64), ("ipPhone", 64, True, 64),
    ("description", 64, False, None), ("mail", 64, True, 256),
    ("userAccountControl", 2, True, None), ("sAMAccountName", 64, True, 20),
]


def sid_bytes(rid):
    subs = [21, 1111, 2222, 3333, rid]
    return bytes([1, len(subs)]) + (5).to_bytes(6, "big") + b"".join(struct.pack("<I", s) for s in subs)


def b64(data):
    return base64.b64encode(data).decode()


def user_ldif(i, uac=512, sid=True, category="person"):
    name = f"user{i:04d}"
    lines = [f"dn: CN=User {i:04d},OU=Staff,{BASE}",
             "objectClass: user", f"cn: User {i:04d}", f"sn: Muster{i:04d}",
             f"givenName: Vorname{i:04d}", f"sAMAccountName: {name}",
             f"objectCategory: {category}", f"userAccountControl: {uac}",
             f"telephoneNumber: +49 30 5550 {i:04d}", f"ipPhone: {i:04d}",
             f"mail: {name}@example.test", "department: Vertrieb",
             f"objectGUID:: {b64(bytes(range(i % 200, i % 200 + 16)))}",
             "pwdLastSet: 133500000000000000", "accountExpires: 9223372036854775807",
             "whenCreated: 20240102030405.0Z"]
    if sid:
        lines.append(f"objectSid:: {b64(sid_bytes(1000 + i))}")
    if i == 0:
        lines += ["otherTelephone: 111", "otherTelephone: 222", "otherTelephone: 333"]
    return "\n".join(lines) + "\n\n"


def ldif(users):
    out = [f"dn: {BASE}\nobjectClass: top\nobjectClass: dcObject\nobjectClass: organization\n"
           "dc: example\no: Example\n\n",
           f"dn: OU=Staff,{BASE}\nobjectClass: organizationalUnit\nou: Staff\n\n",
           f"dn: CN=Configuration,{BASE}\nobjectClass: organizationalRole\ncn: Configuration\n\n",
           f"dn: {SCHEMA_DN}\nobjectClass: organizationalRole\ncn: Schema\n\n"]
    for name, syntax, single, upper in ATTRIBUTES:
        e = (f"dn: CN={name},{SCHEMA_DN}\nobjectClass: attributeSchema\ncn: {name}\n"
             f"lDAPDisplayName: {name}\noMSyntax: {syntax}\nisSingleValued: {'TRUE' if single else 'FALSE'}\n")
        if upper is not None:
            e += f"rangeUpper: {upper}\n"
        out.append(e + "\n")
    for i in range(users):
        out.append(user_ldif(i))
    # Accounts the synchronisation leaves out: disabled, locked out, not a normal
    # account (a workstation trust), and one without a SID.
    out.append(user_ldif(9001, uac=512 | 0x02))
    out.append(user_ldif(9002, uac=512 | 0x10))
    out.append(user_ldif(9003, uac=0x1000))
    out.append(user_ldif(9004, sid=False))
    # A normal account that the default filter leaves out (not a person).
    out.append(user_ldif(9005, category="device"))
    return "".join(out)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def make_certs(d):
    """A CA of the test's own and a server certificate for 127.0.0.1 and localhost."""
    cfg = os.path.join(d, "san.cnf")
    with open(cfg, "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "extendedKeyUsage=serverAuth\n")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=orvabox test CA", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
         "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr"])
    run(["openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem",
         "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", cfg,
         "-out", f"{d}/server.pem"])


def prepare(d, users, tls=True):
    d = os.path.abspath(d)
    os.makedirs(f"{d}/db", exist_ok=True)
    make_certs(d)
    tls = (f"TLSCACertificateFile {d}/ca.pem\nTLSCertificateFile {d}/server.pem\n"
           f"TLSCertificateKeyFile {d}/server.key\n") if tls else ""
    with open(f"{d}/directory.schema", "w") as f:
        f.write(SCHEMA)
    with open(f"{d}/rootdse.ldif", "w") as f:
        f.write(f"dn:\ndefaultNamingContext: {BASE}\nschemaNamingContext: {SCHEMA_DN}\n")
    with open(f"{d}/slapd.conf", "w") as f:
        f.write(f"""include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include {d}/directory.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile {d}/slapd.pid
argsfile {d}/slapd.args
rootDSE {d}/rootdse.ldif
{tls}sizelimit size.soft={SIZE_LIMIT} size.hard={SIZE_LIMIT} size.prtotal=unlimited
database mdb
maxsize 268435456
suffix "{BASE}"
rootdn "{ADMIN}"
rootpw {PASSWORD}
directory {d}/db
access to * by dn.exact="{ADMIN}" write by * read
""")
    with open(f"{d}/data.ldif", "w") as f:
        f.write(ldif(users))
    run(["slapadd", "-q", "-f", f"{d}/slapd.conf", "-l", f"{d}/data.ldif"])
    port, sport = free_port(), free_port()
    print(f"port={port}\nsslport={sport}\nconf={d}/slapd.conf\n"
          f"urls=ldap://127.0.0.1:{port}/ ldaps://127.0.0.1:{sport}/\n"
          f"ca={d}/ca.pem\nbase={BASE}\nadmin={ADMIN}\npassword={PASSWORD}\nsizelimit={SIZE_LIMIT}")


if __name__ == "__main__":
    if len(sys.argv) in (4, 5) and sys.argv[1] == "prepare":
        prepare(sys.argv[2], int(sys.argv[3]), sys.argv[4:] != ["notls"])
    else:
        sys.exit(__doc__)
