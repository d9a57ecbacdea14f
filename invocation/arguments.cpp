// Argument selection from the system's argument vector, wiping every argument string.
#include "invocation/arguments.h"

#include "frame/secure_zero.h"
#include "invocation/target_url.h"
#include "platform/os.h"

namespace {

bool has_ssh_prefix(const os_argv *args, int index) {
    // The scheme's bytes are ASCII: each one is the code unit it is compared with, after A-Z
    // alone are folded.
    for (std::size_t i = 0; i < SSH_SCHEME_LENGTH; ++i) {
        std::uint32_t unit = os_arg_unit(args, index, i);
        if (unit >= 0x41 && unit <= 0x5A)
            unit += 0x20;
        if (unit != static_cast<unsigned char>(SSH_SCHEME[i]))
            return false; // also stops at the terminator of a shorter argument
    }
    return true;
}

} // namespace

int select_argument(char *url) {
    int count = 0;
    os_argv *args = os_args_get(&count);
    if (args == nullptr) {
        os_args_wipe_copies(); // the command line itself still holds the URL
        return 0;
    }

    int usable = 0;
    if (count > 1) {
        for (int i = 1; i < count; ++i) {
            if (has_ssh_prefix(args, i)) {
                usable = os_arg_to_utf8(args, i, url, static_cast<int>(URL_COPY_SIZE)) > 0;
                break;
            }
        }
    }

    // The URL holds the password: wipe every argument, found or not, before releasing them.
    for (int i = 0; i < count; ++i) {
        std::size_t bytes = 0;
        void *chars = os_arg_storage(args, i, &bytes);
        if (chars != nullptr)
            secure_zero(chars, bytes);
    }
    os_args_release(args);
    // And every other copy of the command line: the runtime's and the one other processes read.
    os_args_wipe_copies();
    return usable;
}
