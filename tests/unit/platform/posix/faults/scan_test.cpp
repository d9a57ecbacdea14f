// The memory scan: planted secrets are found where they lie, and wiped ones are not.
#include "platform/faults/scan.h"
#include "platform/os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// A random secret known to the test only in reversed form: planting writes it forwards,
// straight from `reversed`, so no forward copy exists beyond the planted ones.
struct secret {
    char reversed[49] = {};
    std::size_t len = 48;

    secret() {
        unsigned char raw[24];
        EXPECT_EQ(os_random(raw, sizeof raw), 0);
        static const char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < sizeof raw; ++i) {
            reversed[2 * i] = digits[raw[i] >> 4];
            reversed[2 * i + 1] = digits[raw[i] & 15];
        }
        explicit_bzero(raw, sizeof raw);
    }
    void plant(void *where) const {
        char *p = static_cast<char *>(where);
        for (std::size_t i = 0; i < len; ++i)
            p[i] = reversed[len - 1 - i];
    }
};

// A report file, and the scan's lines read back from it.
struct report {
    std::string path;
    int fd = -1;

    report() {
        char name[] = "/tmp/quillet-scan-XXXXXX";
        fd = mkstemp(name);
        path = name;
    }
    ~report() {
        close(fd);
        unlink(path.c_str());
    }
    // The lines, each cut before its context unless `full`: the context shows the secret, and
    // a copy of it in this process would be found by the test's next scan. The file is read
    // into a buffer that is wiped afterwards.
    std::vector<std::string> lines(bool full = false) const {
        std::vector<char> text;
        int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char chunk[4096];
        for (ssize_t n; in >= 0 && (n = read(in, chunk, sizeof chunk)) > 0;)
            text.insert(text.end(), chunk, chunk + n);
        if (in >= 0)
            close(in);
        explicit_bzero(chunk, sizeof chunk);
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t eol = at;
            while (eol < text.size() && text[eol] != '\n')
                ++eol;
            std::size_t end = eol;
            static const char context[] = " before=";
            if (!full)
                for (std::size_t i = at; i + sizeof context - 1 <= eol; ++i)
                    if (std::memcmp(&text[i], context, sizeof context - 1) == 0) {
                        end = i;
                        break;
                    }
            out.emplace_back(&text[at], end - at);
            at = eol + 1;
        }
        if (!text.empty())
            explicit_bzero(text.data(), text.size());
        return out;
    }
    std::vector<std::string> starting(const std::string &prefix, bool full = false) const {
        std::vector<std::string> out;
        for (const std::string &l : lines(full))
            if (l.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l);
        return out;
    }
};

// Start address and path of the /proc/self/maps region holding `p`, read independently.
bool region_of(const void *p, unsigned long *start, std::string *path) {
    std::ifstream in("/proc/self/maps");
    unsigned long a = reinterpret_cast<unsigned long>(p);
    for (std::string l; std::getline(in, l);) {
        unsigned long lo = 0, hi = 0;
        int used = 0;
        if (std::sscanf(l.c_str(), "%lx-%lx %*s %*s %*s %*s%n", &lo, &hi, &used) < 2)
            continue;
        if (a >= lo && a < hi) {
            *start = lo;
            std::size_t at = l.find_first_not_of(' ', static_cast<std::size_t>(used));
            *path = at == std::string::npos ? "[anon]" : l.substr(at);
            return true;
        }
    }
    return false;
}

std::string hex(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", v);
    return buf;
}

char g_in_data[64] = {1}; // initialised: it lives in the executable's writable data

TEST(FaultScan, FindsEveryPlantedCopyAndNothingOnceWiped) {
    secret s;
    report r;
    char on_stack[64];
    char *on_heap = new char[64];
    s.plant(g_in_data);
    s.plant(on_stack);
    s.plant(on_heap);

    EXPECT_EQ(fi::scan_memory(s.reversed, "before", r.fd), 3);
    EXPECT_EQ(r.starting("scan before "), std::vector<std::string>{"scan before needle=1 hits=3"});
    std::vector<std::string> hits = r.starting("hit before needle=1 ");
    EXPECT_EQ(hits.size(), 3u);

    // The copy in the executable's data is reported with that region and its offset there.
    unsigned long start = 0;
    std::string path;
    ASSERT_TRUE(region_of(g_in_data, &start, &path));
    const std::string data_line = "hit before needle=1 region=" + path + " offset=" +
                                  hex(reinterpret_cast<unsigned long>(g_in_data) - start);
    EXPECT_NE(std::find(hits.begin(), hits.end(), data_line), hits.end()) << data_line;

    explicit_bzero(g_in_data, sizeof g_in_data);
    explicit_bzero(on_stack, sizeof on_stack);
    explicit_bzero(on_heap, 64);
    delete[] on_heap;
    EXPECT_EQ(fi::scan_memory(s.reversed, "after", r.fd), 0);
    EXPECT_EQ(r.starting("scan after "), std::vector<std::string>{"scan after needle=1 hits=0"});
    EXPECT_TRUE(r.starting("hit after ").empty());
}

TEST(FaultScan, CountsEachNeedleOfTheListOnItsOwn) {
    secret a, b;
    report r;
    std::vector<char> where(256, 'x');
    b.plant(&where[0]);
    b.plant(&where[100]);
    const std::string list = std::string(a.reversed) + "," + b.reversed;
    EXPECT_EQ(fi::scan_memory(list.c_str(), "pair", r.fd), 2);
    EXPECT_EQ(r.starting("scan pair "),
              (std::vector<std::string>{"scan pair needle=1 hits=0", "scan pair needle=2 hits=2"}));
    EXPECT_EQ(r.starting("hit pair needle=2 ").size(), 2u);
    EXPECT_TRUE(r.starting("hit pair needle=1 ").empty());
    explicit_bzero(where.data(), where.size());
}

TEST(FaultScan, FindsCopiesAcrossTheEdgesOfItsReads) {
    secret s;
    report r;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = 4 * fi::SCAN_CHUNK;
    // Inaccessible pages around it keep the area a region of its own, at a known start.
    char *base = static_cast<char *>(
        mmap(nullptr, size + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    char *area = base + page;
    ASSERT_EQ(mprotect(area, size, PROT_READ | PROT_WRITE), 0);
    const std::size_t offsets[] = {
        fi::SCAN_CHUNK - 3,         // straddles the first edge
        2 * fi::SCAN_CHUNK - s.len, // ends right at the second
        3 * fi::SCAN_CHUNK,         // starts right at the third
        size - s.len,               // ends with the region
    };
    for (std::size_t off : offsets)
        s.plant(area + off);

    EXPECT_EQ(fi::scan_memory(s.reversed, "edges", r.fd), 4);
    std::vector<std::string> hits = r.starting("hit edges ");
    for (std::size_t off : offsets) {
        const std::string line = "hit edges needle=1 region=[anon] offset=" + hex(off);
        EXPECT_NE(std::find(hits.begin(), hits.end(), line), hits.end()) << line;
    }
    explicit_bzero(area, size);
    munmap(base, size + 2 * page);
}

// A hit line shows the bytes around the copy, in hex and as text, cut at the region's edges.
TEST(FaultScan, ShowsTheBytesAroundEachCopy) {
    secret s;
    report r;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    char *base =
        static_cast<char *>(mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    char *area = base + page; // a region of one page between inaccessible ones
    ASSERT_EQ(mprotect(area, page, PROT_READ | PROT_WRITE), 0);
    std::memset(area, 0, page);
    const char lead[] = "ssh://user:"; // 11 bytes right before the middle copy
    std::memcpy(area + 100 - 11, lead, 11);
    area[100 - 12] = '\x01'; // outside printable ASCII
    s.plant(area + 100);
    area[100 + s.len] = '@';
    s.plant(area + 2);            // 2 bytes after the region's start
    s.plant(area + page - s.len); // ends with the region

    EXPECT_EQ(fi::scan_memory(s.reversed, "ctx", r.fd), 3);
    std::string forward(s.reversed, s.len);
    std::reverse(forward.begin(), forward.end());
    const std::string zeros20(20 * 2, '0'), zeros31(31 * 2, '0'), zeros32(32 * 2, '0');
    const std::string lines[] = {
        "hit ctx needle=1 region=[anon] offset=0x2 before=0000 after=" + zeros32 + " text=..[" +
            forward + "]" + std::string(32, '.'),
        "hit ctx needle=1 region=[anon] offset=0x64 before=" + zeros20 +
            "01" // then "ssh://user:" in hex
            "7373683a2f2f757365723a after=40" +
            zeros31 + " text=" + std::string(21, '.') + "ssh://user:[" + forward + "]@" +
            std::string(31, '.'),
        "hit ctx needle=1 region=[anon] offset=" + hex(page - s.len) + " before=" + zeros32 +
            " after= text=" + std::string(32, '.') + "[" + forward + "]",
    };
    std::vector<std::string> hits = r.starting("hit ctx ", true);
    for (const std::string &line : lines)
        EXPECT_NE(std::find(hits.begin(), hits.end(), line), hits.end())
            << line << "\n got:\n"
            << ::testing::PrintToString(hits);
    explicit_bzero(area, page);
    munmap(base, 3 * page);
}

TEST(FaultScan, RejectsMalformedLists) {
    report r;
    const std::string too_long(fi::MAX_NEEDLE + 1, 'a');
    std::string too_many;
    for (int i = 0; i <= fi::MAX_NEEDLES; ++i)
        too_many += i == 0 ? "ab" : ",ab";
    const std::string lists[] = {"", ",", "ab,", ",ab", "ab,,cd", too_long, too_many};
    for (const std::string &list : lists) {
        char err[256] = "";
        EXPECT_FALSE(fi::check_needles(list.c_str(), err, sizeof err)) << list.size();
        EXPECT_NE(std::string(err).find("QUILLET_FI_SCAN"), std::string::npos);
        EXPECT_EQ(fi::scan_memory(list.c_str(), "bad", r.fd), -1) << list.size();
    }
    EXPECT_TRUE(r.lines().empty());
    char err[256] = "";
    EXPECT_TRUE(fi::check_needles(std::string(fi::MAX_NEEDLE, 'a').c_str(), err, sizeof err));
}

} // namespace
