// Test fixture over the engine in this process: set up once, quiet between tests, and
// the log read from where the test began.
#pragma once
#include <gtest/gtest.h>
#include <string>

#include "helper_e2e.h"

struct E2eEngineTest : ::testing::Test {
    void SetUp() override
    {
        E2eEngineSetup();
        E2eEngineQuiesce();
        logStart = E2eEngineLog().size();
    }
    void TearDown() override { E2eEngineQuiesce(); }

    std::string Script(const std::string& name, const std::string& text)
    {
        return E2eWriteFile(E2eEngineDir() + "/" + name, text);
    }
    size_t logStart = 0;  // lines of earlier tests in this process do not count
    bool WaitLog(const std::string& text, unsigned ms)
    {
        return E2eWait(
            [&] {
                std::string log = E2eEngineLog();
                return log.size() >= logStart && log.find(text, logStart) != std::string::npos;
            },
            ms);
    }
    int LogLines(const std::string& needle)
    {
        std::string log = E2eEngineLog();
        return E2eCount(log.size() >= logStart ? log.substr(logStart) : log, needle);
    }
};
