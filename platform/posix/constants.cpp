// The Linux provider's platform constants: path separator, file and folder names.
#include "platform/os.h"

const char OS_PATH_SEP = '/';
const char *const OS_LOG_SUFFIX = "/quillet.log";
const char *const OS_ADVERT_SUFFIX = "/Varnel/quillet.json";
const char *const OS_INSTALL_SUFFIX = "/resources/bin/quillet";
const char *const OS_HOST_EXE = "Varnel";

// One thread per relay: a wake-up of an idle thread costs more here than the relay's own work.
const bool OS_RELAY_ONE_THREAD = true;
