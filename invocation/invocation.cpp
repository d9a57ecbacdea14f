// The invocation step: argument selection, then the URL parser, the URL copy wiped after both.
#include "invocation/invocation.h"

#include "frame/ending.h"
#include "frame/secure_zero.h"
#include "invocation/arguments.h"

int read_invocation(ssh_target *target, char *password) {
    // The URL copy holds the password until it is parsed.
    char url[URL_COPY_SIZE];
    if (!select_argument(url)) {
        secure_zero(url, sizeof url);
        return fail_early(EXIT_NO_ARG);
    }
    int parsed = parse_target(url, target, password);
    secure_zero(url, sizeof url);
    if (!parsed) {
        secure_zero(password, PASSWORD_SIZE);
        return fail_early(EXIT_PARSE);
    }
    return 0;
}
