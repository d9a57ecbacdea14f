// Conversions between the program's UTF-8 and the UTF-16 of the wide system calls.
#include "platform/win32/win32.h"

bool utf8_to_wide(const char *text, wchar_t *out, int units) {
    if (units <= 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    // The terminator is converted too: a result of at least 1 is the whole text.
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, units) > 0;
}

bool wide_to_utf8(const wchar_t *text, int len, char *out, int size) {
    if (size <= 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    if (len == 0) {
        out[0] = '\0';
        return true;
    }
    // One byte stays free for the terminator; an unpaired surrogate fails rather than becoming
    // U+FFFD, so that a path read back always names the same file.
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, len, out, size - 1, nullptr,
                                nullptr);
    if (n <= 0)
        return false;
    out[n] = '\0';
    return true;
}
