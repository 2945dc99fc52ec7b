// What the fuzz harnesses share: a private folder for parsers that read files, a
// check that ends the run with a message, and loopback exchanges for the parsers that
// sit behind a socket. Every harness runs in the test set-up's private folder (under
// the build tree), which is removed when the program ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// A failed property: prints what broke and aborts, so libFuzzer saves the input and
// the replay test fails.
#define FUZZ_CHECK(cond, what)                                                          \
    do {                                                                                \
        if (!(cond))                                                                    \
            FuzzFail(__FILE__, __LINE__, #cond, what);                                  \
    } while (0)
[[noreturn]] void FuzzFail(const char* file, int line, const char* cond, const std::string& what);

// The harness's own folder under the private test folder, ending with '/'.
const std::string& FuzzDir();
// Writes data to FuzzDir() + name (replacing it); the path.
std::string FuzzWriteFile(const std::string& name, const uint8_t* data, size_t size);
std::string FuzzWriteFile(const std::string& name, const std::string& text);

// Connects to the loopback port, sends data while reading what comes back, closes its
// sending side and reads until the server closes or ms pass. What came back.
std::string FuzzExchange(int port, const uint8_t* data, size_t size, int ms = 5000);

// A one-connection loopback server speaking the fuzz input: it accepts one client,
// sends data to it at once and closes its sending side, then reads until the client
// closes (or ms pass).
struct FuzzPeer {
    int listener = -1;
    int port = 0;
    void* thread = nullptr;
    // Starts listening and the serving thread; false when no socket could be had.
    bool Start(const uint8_t* data, size_t size, int ms = 5000);
    // Waits for the serving thread and closes everything.
    void Finish();
};

// A free loopback TCP port below 32768 (the web server's profiles take no higher one).
int FuzzLowPort();

// Quietens the process for fuzzing: SIGPIPE ignored.
void FuzzQuiet();
