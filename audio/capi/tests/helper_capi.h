// Shared pieces of the ISDN adapter tests: private folders, the adapter loaded as the
// server loads it, and the CAPI simulator driven through its control function.
#pragma once
#include "audioadapter.h"

#include <functional>
#include <string>
#include <vector>

std::string CapiTestTempDir();
std::string ReadText(const std::string& path);
std::vector<std::string> FilesWithPrefix(const std::string& dir, const std::string& prefix);
int CountLines(const std::string& text, const std::string& needle);
bool WaitUntil(const std::function<bool()>& done, int ms);

// The simulator (stage/libcapisim.so), loaded once per process.
std::string SimPath();
std::string Sim(const std::string& command); // the whole reply
bool SimOk(const std::string& command);

// The adapter's exports, bound by name from a loaded copy.
struct Adapter {
    void* handle = nullptr;
    GetInfoFn GetInfo = nullptr;
#define ADAPTER_FIELD(name) name##Fn name = nullptr;
    AUDIO_ADAPTER_EXPORTS(ADAPTER_FIELD)
#undef ADAPTER_FIELD
};

// A private program folder with its own profile ($ORVA_APPDATA/orva.obp) and a copy of
// isdnvoice.oba; profile lines go into the adapter's section. The adapter reads its
// load-time keys at the dlopen.
struct AdapterSetup {
    std::string dir;
    std::string obaPath;
    Adapter adapter;
};
bool LoadAdapter(AdapterSetup* setup, const std::vector<std::string>& profileLines);
void WriteAdapterProfile(const AdapterSetup& setup, const std::vector<std::string>& profileLines);
