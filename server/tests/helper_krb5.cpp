/*
 * Runs a throwaway Kerberos realm for tests. KrbToolMissing reports the first missing tool.
 * KrbRealmStart writes the client and KDC settings into dir, points the Kerberos variables of this
 * process at them, builds the database, principals and keytab through the shell, forks krb5kdc and
 * polls kinit until a ticket is issued. KrbRealmStop uses the pid in realm->kdc to end the KDC and
 * unsets the variables in kEnv.
 */
#include "helper_krb5.h"

#include "testenv.h"

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// These are exactly the variables KrbRealmStart sets, so Stop clears the same set.
const char* const kEnv[] = {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5RCACHEDIR", "KRB5_TRACE"};
}

std::string KrbToolMissing()
{
    for (const char* tool : {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/bin/kinit"})
        if (access(tool, X_OK) != 0)
            return tool;
    return "";
}

std::string KrbRealmStart(KrbRealm* realm, const std::string& dir)
{
    realm->dir = dir;
    // One free port serves both the UDP and TCP listeners; udp_preference_limit = 1 makes clients
    // use TCP.
    std::string kdcPort = std::to_string(testenv::FreePort());
    testenv::WriteFile(dir + "krb5.conf",
                       "[libdefaults]\n default_realm = ORVA.TEST\n dns_lookup_realm = false\n"
                       " dns_lookup_kdc = false\n rdns = false\n dns_canonicalize_hostname = false\n"
                       " udp_preference_limit = 1\n default_ccache_name = FILE:" + dir + "ccache\n"
                       "[realms]\n ORVA.TEST = {\n  kdc = 127.0.0.1:" + kdcPort + "\n }\n"
                       "[domain_realm]\n localhost = ORVA.TEST\n");
    testenv::WriteFile(dir + "kdc.conf",
                       "[kdcdefaults]\n kdc_listen = 127.0.0.1:" + kdcPort + "\n kdc_tcp_listen = 127.0.0.1:" +
                           kdcPort + "\n[realms]\n ORVA.TEST = {\n  database_name = " + dir +
                           "principal\n  key_stash_file = " + dir + "stash\n  acl_file = " + dir +
                           "kadm5.acl\n  max_life = 1h\n }\n[logging]\n kdc = FILE:" + dir + "kdc.log\n");
    testenv::WriteFile(dir + "kadm5.acl", "");
    setenv("KRB5_CONFIG", (dir + "krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (dir + "kdc.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + dir + "ccache").c_str(), 1);
    setenv("KRB5RCACHEDIR", dir.c_str(), 1);
    setenv("KRB5_TRACE", "/dev/null", 1);
    // The && chain stops at the first failing step; all output goes to setup.log, which is
    // returned on failure.
    if (testenv::ShellStatus("(kdb5_util create -s -r ORVA.TEST -P master-pw &&"
                             " kadmin.local -q 'addprinc -pw alice-pw alice' &&"
                             " kadmin.local -q 'addprinc -randkey HTTP/localhost' &&"
                             " kadmin.local -q 'ktadd -k " + dir + "http.keytab HTTP/localhost')"
                             " >" + dir + "setup.log 2>&1") != 0)
        return "realm set-up failed:\n" + testenv::ReadFile(dir + "setup.log");
    realm->kdc = fork();
    if (realm->kdc == 0) {
        // -n keeps krb5kdc in the foreground as this child, so kill and waitpid in KrbRealmStop
        // reach it. _exit skips the parent's exit handlers if exec fails.
        execl("/usr/sbin/krb5kdc", "krb5kdc", "-n", "-r", "ORVA.TEST", (char*)nullptr);
        _exit(127);
    }
    if (realm->kdc < 0)
        return "fork failed";
    // The KDC is up once a ticket can be had.
    for (int i = 0; i < 400; i++) {
        if (testenv::ShellStatus("echo alice-pw | kinit alice >/dev/null 2>&1") == 0)
            return "";
        usleep(50000);
    }
    return "no ticket from the KDC:\n" + testenv::ReadFile(dir + "kdc.log");
}

void KrbRealmStop(KrbRealm* realm)
{
    if (realm->kdc > 0) {
        kill(realm->kdc, SIGTERM);
        waitpid(realm->kdc, nullptr, 0);
        // Resetting to -1 makes a second Stop skip the kill.
        realm->kdc = -1;
    }
    for (const char* v : kEnv)
        unsetenv(v);
}
