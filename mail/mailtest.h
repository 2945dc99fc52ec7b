// The console's mail test: sends a test mail at once through the relay and tells the
// outcome in message boxes titled "E-Mail-Test".
#pragma once

// Kinds of message box.
enum { MAILTEST_INFO = 0, MAILTEST_WARNING = 1, MAILTEST_ERROR = 2 };

// How the test shows itself; the console fills this with its windows. Without it the
// boxes' texts go to the log.
struct MailTestUi {
    void (*message)(void* owner, int kind, const char* title, const char* text);
    // The wait window shown while the mail goes out; its handle for waitClose.
    void* (*waitOpen)(void* owner, const char* title, const char* text);
    void (*waitClose)(void* wait);
};

// NULL restores the log.
void MailTestSetUi(const MailTestUi* ui);
// Runs the test with owner as the boxes' parent window; returns 0.
int MailTest(void* owner);
