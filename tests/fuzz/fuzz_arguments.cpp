// Fuzzes argument selection through the POSIX provider's real argument vector: the process's
// own argument strings. The target is started with room for them (fuzz_args.py: arguments that
// begin with "--quillet-slot=", which libFuzzer ignores); each input is written into those
// strings in place, select_argument runs on the whole vector, and its choice, the URL copy and
// the wipe of every string are compared with a reading of the rules written here.
//
// Input: the first byte holds flags (bit 0: the first piece also goes into the program path,
// argument 0); the rest is split at NUL bytes into pieces, one per slot in order, each cut to
// its slot. Slots without a piece, and every other argument once the first run wiped it, are
// empty strings.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "invocation/arguments.h"
#include "tests/fuzz/oracle.h"

namespace {

struct slot {
    char *chars;
    std::size_t capacity; // bytes before the terminator
};

int g_argc = 0;
char **g_argv = nullptr;
std::vector<slot> g_slots;
slot g_program{nullptr, 0};

void put(const slot &s, const std::string &text) {
    std::size_t n = text.size() < s.capacity ? text.size() : s.capacity;
    std::memcpy(s.chars, text.data(), n);
    std::memset(s.chars + n, 0, s.capacity - n);
}

// The first argument after the program path whose first six bytes, A-Z folded to a-z, read
// "ssh://"; usable when it fits the URL copy with its terminator. -1 when none is usable.
int chosen(const std::vector<std::string> &args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a.size() < 6)
            continue;
        std::string head = a.substr(0, 6);
        for (char &c : head)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        if (head == "ssh://")
            return a.size() + 1 <= URL_COPY_SIZE ? static_cast<int>(i) : -1;
    }
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    g_argc = *argc;
    g_argv = *argv;
    for (int i = 0; i < g_argc; ++i)
        if (std::strncmp(g_argv[i], "--quillet-slot=", 15) == 0)
            g_slots.push_back(slot{g_argv[i], std::strlen(g_argv[i])});
    if (g_slots.empty()) {
        std::fprintf(stderr, "fuzz_arguments: start it with the arguments of fuzz_args.py\n");
        std::abort();
    }
    g_program = slot{g_argv[0], std::strlen(g_argv[0])};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> pieces;
    for (std::size_t at = 1; at <= input.size() && pieces.size() < g_slots.size();) {
        std::size_t nul = input.find('\0', at);
        if (nul == std::string::npos)
            nul = input.size();
        pieces.push_back(input.substr(at, nul - at));
        at = nul + 1;
    }
    for (std::size_t i = 0; i < g_slots.size(); ++i)
        put(g_slots[i], i < pieces.size() ? pieces[i] : std::string());
    put(g_program, (data[0] & 1) && !pieces.empty() ? pieces[0] : std::string("fuzz_arguments"));

    std::vector<std::string> before;
    for (int i = 0; i < g_argc; ++i)
        before.emplace_back(g_argv[i]);

    std::vector<char> url(URL_COPY_SIZE, 0x5A);
    int usable = select_argument(url.data());
    int want = chosen(before);
    oracle::require(usable == (want >= 0 ? 1 : 0), "select_argument verdict", input);
    if (usable)
        oracle::require(oracle::terminated_text(url.data(), url.size()) == before[want], "URL copy",
                        input);
    for (int i = 0; i < g_argc; ++i)
        for (std::size_t k = 0; k < before[i].size(); ++k)
            oracle::require(g_argv[i][k] == '\0', "an argument string left unwiped", input);
    return 0;
}
