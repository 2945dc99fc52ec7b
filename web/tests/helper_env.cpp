#include "testenv.h"

// Made before any test touches the log or the profile.
static const std::string& g_folder = testenv::ProgramFolder("web-");
