// The Windows forms of the paths and names the logic builds on.
#include "platform/os.h"

const char OS_PATH_SEP = '\\';
const char *const OS_LOG_SUFFIX = "\\quillet.log";
const char *const OS_ADVERT_SUFFIX = "\\Varnel\\quillet.json";
const char *const OS_INSTALL_SUFFIX = "\\resources\\bin\\quillet.exe";
const char *const OS_HOST_EXE = "Varnel.exe";

// One thread per direction: under Wine every socket and event call is a request to the
// wineserver, and the one-thread designs measured slower there.
const bool OS_RELAY_ONE_THREAD = false;
