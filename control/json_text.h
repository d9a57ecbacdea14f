// The three JSON text operations: find a string member, unescape a body, escape a text.
#pragma once

#include <cstddef>

// Finds the first member `key` (the name in its quotation marks) whose value is a string:
// 1 with [*value_start, *value_end) the body, 0 when not found.
int json_find_value(const char *text, const char *key, const char **value_start,
                    const char **value_end);

// Decodes a string body of `length` bytes into `out` (capacity includes the NUL): 1 or 0.
int json_unescape(char *out, std::size_t capacity, const char *body, std::size_t length);

// The widest form json_escape writes for one byte: "\u00XX".
constexpr std::size_t JSON_ESCAPE_WIDTH_MAX = 6;

// The buffer that holds the escaped form of any text of up to `bytes` bytes, with its NUL: with
// it json_escape cannot fail.
constexpr std::size_t json_escaped_size(std::size_t bytes) {
    return JSON_ESCAPE_WIDTH_MAX * bytes + 1;
}

// Encodes `in` as a string body into `out` (capacity includes the NUL): 1 or 0.
int json_escape(char *out, std::size_t capacity, const char *in);
