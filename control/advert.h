// The advert file: where the host application names its control pipe and token.
#pragma once

#include <cstddef>

constexpr std::size_t PIPE_NAME_SIZE = 512;
constexpr std::size_t TOKEN_SIZE = 128;
constexpr std::size_t ADVERT_TEXT_SIZE = 2048;

// Decodes "pipe" and "token" from the advert text: 1 with both non-empty, 0 otherwise.
int parse_advert(const char *text, char *pipe_name, char *token);

// Reads APPDATA's advert file once and decodes it: 1 or 0 (the caller logs and ends).
int read_advert(char *pipe_name, char *token);

// The advert step: publishes its stage and reads the advert; 0, or the exit code after logging.
int take_advert(char *pipe_name, char *token);
