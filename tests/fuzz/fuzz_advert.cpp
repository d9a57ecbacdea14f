// Fuzzes the advert through a real file: read_advert must take exactly the members that a
// reading of the rules written here finds in the file's first 2047 bytes, decoded the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "control/advert.h"
#include "tests/fuzz/json_model.h"
#include "tests/fuzz/oracle.h"

namespace {

std::string g_folder, g_file; // $APPDATA and its Varnel/quillet.json, a folder of this run

void remove_folder() {
    unlink(g_file.c_str());
    rmdir((g_folder + "/Varnel").c_str());
    rmdir(g_folder.c_str());
}

struct advert {
    bool ok = false;
    std::string pipe, token;
};

advert read_model(const std::string &file) {
    advert a;
    // Only the first 2047 bytes are read, and the search ends at the first NUL.
    std::string text = file.substr(0, ADVERT_TEXT_SIZE - 1);
    text = text.substr(0, text.find('\0'));
    model::member pipe = model::find_value(text, "\"pipe\"");
    model::member token = model::find_value(text, "\"token\"");
    if (!pipe.found || !token.found)
        return a;
    model::decoded p = model::unescape(text.substr(pipe.start, pipe.end - pipe.start));
    model::decoded t = model::unescape(text.substr(token.start, token.end - token.start));
    if (!p.ok || !t.ok || p.text.empty() || t.text.empty() || p.text.size() > 511 ||
        t.text.size() > 127)
        return a;
    // A decoded NUL ends the value as the program keeps it; an empty result is refused.
    a.pipe = p.text.substr(0, p.text.find('\0'));
    a.token = t.text.substr(0, t.text.find('\0'));
    a.ok = !a.pipe.empty() && !a.token.empty();
    return a;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char folder[] = "/tmp/quillet-fuzz-advert-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        std::abort();
    std::string varnel = std::string(folder) + "/Varnel";
    if (mkdir(varnel.c_str(), 0700) != 0 || setenv("APPDATA", folder, 1) != 0)
        std::abort();
    g_folder = folder;
    g_file = varnel + "/quillet.json";
    std::atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 3 * ADVERT_TEXT_SIZE)
        return 0; // enough to reach past the 2047 bytes that are read
    const std::string file(reinterpret_cast<const char *>(data), size);
    std::FILE *f = std::fopen(g_file.c_str(), "wb");
    if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size() ||
        std::fclose(f) != 0)
        std::abort();

    // Buffers of exactly the driver's sizes, so that any write beyond is caught.
    std::vector<char> pipe(PIPE_NAME_SIZE, 0x5A);
    std::vector<char> token(TOKEN_SIZE, 0x5A);
    int ok = read_advert(pipe.data(), token.data());
    advert want = read_model(file);
    oracle::require(ok == (want.ok ? 1 : 0), "read_advert verdict", file);
    if (!ok)
        return 0;
    oracle::require(oracle::terminated_text(pipe.data(), pipe.size()) == want.pipe, "pipe name",
                    file);
    oracle::require(oracle::terminated_text(token.data(), token.size()) == want.token, "token",
                    file);
    return 0;
}
