/*
 * Checks the firewall rule store through its public calls: program rules, named port rules,
 * application entries, temporary ports, the store file's mode and the nft backend. Results come
 * back as counts of rules created, found or removed. The log is read in full each time, so counts
 * of log lines cover everything logged in the run so far. The nft test swaps in a shell script
 * that records its arguments, and it restores the backend to "none" at the end.
 */
#include "net/firewall.h"
#include "testenv.h"
#include "profile.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testenv::CountOf;

TEST(Firewall, ProgramRulesAreAddedOnceAndRepaired)
{
    const char* program = "/opt/orvabox/orva";
    std::string added = std::string("added firewall exception for ") + program;
    // A first start adds one TCP rule and one UDP rule for the program, and logs the exception
    // once.
    EXPECT_EQ(FirewallProgramStart(program), 1);
    EXPECT_EQ(FirewallFindRule(program, FIREWALL_RULE_NAME, FW_PROTOCOL_TCP, 0, 0), 1);
    EXPECT_EQ(FirewallFindRule(program, nullptr, FW_PROTOCOL_UDP, 0, 0), 1);
    EXPECT_EQ(CountOf(testenv::LogText(), added), 1u);

    // A second start finds both rules and logs nothing.
    EXPECT_EQ(FirewallProgramStart(program), 0);
    EXPECT_EQ(CountOf(testenv::LogText(), added), 1u);

    // One rule deleted by hand: only that protocol's rule comes back.
    EXPECT_EQ(FirewallFindRule(program, nullptr, FW_PROTOCOL_UDP, 0, 1), 1);
    EXPECT_EQ(FirewallProgramStart(program), 1);
    EXPECT_EQ(CountOf(testenv::LogText(), added), 2u);
    // Protocol 0 matches both rules, so a count of 2 shows the repaired UDP rule sits beside the
    // kept TCP rule.
    EXPECT_EQ(FirewallFindRule(program, nullptr, 0, 0, 0), 2);
    // Names and paths compare without case.
    EXPECT_EQ(FirewallFindRule("/OPT/orvabox/ORVA", "orvabox server", 0, 0, 0), 2);
}

TEST(Firewall, PortRules)
{
    EXPECT_EQ(FirewallEnsurePort("Web", 8080), 1);
    EXPECT_EQ(FirewallEnsurePort("Web", 8080), 0);
    // A second rule for the same name and port is still created, so "Web" now has two 8080 rules.
    EXPECT_EQ(FirewallAddRule(nullptr, "Web", FW_PROTOCOL_TCP, 8080), 1);
    EXPECT_EQ(FirewallAddRule(nullptr, "Web", FW_PROTOCOL_TCP, 8081), 1);
    // The name matches without case and both 8080 rules are removed, giving 2. The 8081 rule
    // stays.
    EXPECT_EQ(FirewallRemovePortRule("web", 8080), 2);
    EXPECT_EQ(FirewallFindRule(nullptr, "Web", 0, 8080, 0), 0);
    EXPECT_EQ(FirewallFindRule(nullptr, "Web", 0, 8081, 0), 1);
    // Texts that would break the store are refused.
    EXPECT_EQ(FirewallAddRule(nullptr, "bad\tname", FW_PROTOCOL_TCP, 1), 0);
    EXPECT_EQ(FirewallAddRule(nullptr, "bad\nname", FW_PROTOCOL_TCP, 1), 0);
    // Protocol 99 is neither TCP nor UDP, so it is refused.
    EXPECT_EQ(FirewallAddRule(nullptr, "x", 99, 1), 0);
}

TEST(Firewall, ApplicationsAndTemporaryPorts)
{
    // An application without a name is not recorded and is not authorized.
    EXPECT_EQ(FirewallAddApplication("/opt/orvabox/orvagui", ""), 0);
    EXPECT_EQ(FirewallIsApplicationAuthorized("/opt/orvabox/orvagui"), 0);
    EXPECT_EQ(FirewallAddApplication("/opt/orvabox/orvagui", "Console"), 1);
    EXPECT_EQ(FirewallAddApplication("/opt/orvabox/orvagui", "Console"), 1);
    EXPECT_EQ(FirewallIsApplicationAuthorized("/opt/orvabox/orvagui"), 1);

    int open = -1;
    // The return of 1 reports that the query worked. Whether the port is open comes back through
    // the out parameter.
    EXPECT_EQ(FirewallIsPortOpen(FW_PROTOCOL_TCP, 8123, &open), 1);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(FirewallAddPort(8123, 1), 1);
    EXPECT_EQ(FirewallAddPort(8123, 1), 0);  // already open: nothing created
    EXPECT_EQ(FirewallIsPortOpen(FW_PROTOCOL_TCP, 8123, &open), 1);
    EXPECT_EQ(open, 1);
    EXPECT_EQ(FirewallIsPortOpen(FW_PROTOCOL_UDP, 8123, &open), 1);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(FirewallRemovePort(8123, 1), 1);
    EXPECT_EQ(FirewallIsPortOpen(FW_PROTOCOL_TCP, 8123, &open), 1);
    EXPECT_EQ(open, 0);
    std::string log = testenv::LogText();
    EXPECT_EQ(CountOf(log, "created temporary firewall exception for port 8123"), 1u);
    EXPECT_EQ(CountOf(log, "removed temporary firewall exception for port 8123"), 1u);

    // The store is a file in the data folder, not world-readable.
    struct stat st;
    ASSERT_EQ(stat((testenv::ProgramFolder() + "firewall.rules").c_str(), &st), 0);
    // The three bits for "other" users must all be clear.
    EXPECT_EQ(st.st_mode & 07, 0u);
}

TEST(Firewall, NftBackendMirrorsPortRules)
{
    std::string script = testenv::ProgramFolder() + "fake-nft";
    std::string calls = testenv::ProgramFolder() + "nft-calls";
    // Marker files switch the script's behaviour. With nft-fail every call fails. With nft-refuse
    // deletes fail with a permission error, and with nft-gone they fail as "no such rule". Every
    // add prints handle 42.
    testenv::WriteFile(script,
                       "#!/bin/sh\n"
                       "echo \"$*\" >> " + calls + "\n"
                       "[ -e " + testenv::ProgramFolder() + "nft-fail ] && exit 1\n"
                       "[ \"$1\" = delete ] && [ -e " + testenv::ProgramFolder() + "nft-refuse ] && "
                       "{ echo 'Error: Operation not permitted' >&2; exit 1; }\n"
                       "[ \"$1\" = delete ] && [ -e " + testenv::ProgramFolder() + "nft-gone ] && "
                       "{ echo 'Error: Could not process rule: No such file or directory' >&2; exit 1; }\n"
                       "[ \"$3\" = add ] && echo \"add rule x # handle 42\"\n"
                       "exit 0\n");
    chmod(script.c_str(), 0700);
    // Only with this command set and the backend named "nft" do rule changes reach the script.
    FirewallSetNftCommandForTest(script.c_str());
    ProfileWriteString("firewall", "backend", "nft");
    ProfileWriteString("firewall", "nft_chain", "inet orva input");

    EXPECT_EQ(FirewallAddPort(8124, 1), 1);
    EXPECT_EQ(FirewallRemovePort(8124, 1), 1);
    EXPECT_EQ(FirewallEnsureApplication("/opt/orvabox/nft-app", FIREWALL_RULE_NAME), 1);
    std::string got = testenv::ReadFile(calls);
    // Only the port add and its delete reach nft. The delete uses the handle echoed by the add,
    // and the application call adds no line.
    EXPECT_EQ(got,
              "--echo --handle add rule inet orva input tcp dport 8124 accept comment \"ORVABOX Server\"\n"
              "delete rule inet orva input handle 42\n");

    // nft failing: nothing is recorded and the failure is reported.
    testenv::WriteFile(testenv::ProgramFolder() + "nft-fail", "");
    // A failing add leaves the port closed and is logged as an error.
    EXPECT_EQ(FirewallAddPort(8125, 1), 0);
    int open = -1;
    EXPECT_EQ(FirewallIsPortOpen(FW_PROTOCOL_TCP, 8125, &open), 1);
    EXPECT_EQ(open, 0);
    EXPECT_NE(testenv::LogText().find("error creating temporary firewall exception for port 8125"),
              std::string::npos);
    unlink((testenv::ProgramFolder() + "nft-fail").c_str());

    // A rule nft still holds is not reported as removed; one it no longer has is.
    EXPECT_EQ(FirewallAddPort(8126, 1), 1);
    testenv::WriteFile(testenv::ProgramFolder() + "nft-refuse", "");
    // A refused delete keeps the port recorded as open and returns 0.
    EXPECT_EQ(FirewallRemovePort(8126, 1), 0);
    EXPECT_NE(testenv::LogText().find("error removing temporary firewall exception for port 8126"),
              std::string::npos);
    EXPECT_EQ(FirewallIsPortOpen(FW_PROTOCOL_TCP, 8126, &open), 1);
    EXPECT_EQ(open, 1);
    EXPECT_EQ(FirewallAddRule(nullptr, "Held", FW_PROTOCOL_TCP, 8127), 1);
    EXPECT_EQ(FirewallRemovePortRule("Held", 8127), 0);
    EXPECT_EQ(FirewallFindRule(nullptr, "Held", 0, 8127, 0), 1);
    unlink((testenv::ProgramFolder() + "nft-refuse").c_str());
    testenv::WriteFile(testenv::ProgramFolder() + "nft-gone", "");
    // A delete that nft answers with "no such rule" counts as a removal.
    EXPECT_EQ(FirewallRemovePort(8126, 1), 1);
    EXPECT_EQ(FirewallIsPortOpen(FW_PROTOCOL_TCP, 8126, &open), 1);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(FirewallRemovePortRule("Held", 8127), 1);
    unlink((testenv::ProgramFolder() + "nft-gone").c_str());

    // A rule's name reaches nft only as a plain comment, never as commands.
    EXPECT_EQ(FirewallAddRule(nullptr, "x\" ; flush ruleset ; \"", FW_PROTOCOL_TCP, 8128), 1);
    got = testenv::ReadFile(calls);
    // Quotes and semicolons become underscores, so the name stays inside the comment.
    EXPECT_NE(got.find("tcp dport 8128 accept comment \"x_ _ flush ruleset _ _\"\n"), std::string::npos)
        << got;
    ProfileWriteString("firewall", "backend", "none");
    FirewallSetNftCommandForTest(nullptr);
}

TEST(Firewall, HttpApiLayerVersion) { EXPECT_EQ(HttpApiVersion(), 2); }

} // namespace
