// Memory scan over /proc/self/maps and /proc/self/mem, with nothing of its own on the heap.
#include "platform/faults/scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace fi {

void write_all(int fd, const char *text, std::size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

namespace {

constexpr std::size_t MAPS_LIMIT = std::size_t{4} << 20;
constexpr std::size_t HIT_LINE_PREFIX = 4096 + 128; // label, needle, a path of PATH_MAX, offset
constexpr std::size_t CONTEXT = 32;                 // bytes shown on either side of a copy
constexpr std::size_t CONTEXT_NEEDLE = 64;          // bytes of the copy itself shown as text
constexpr std::size_t CONTEXT_WINDOW = CONTEXT + MAX_NEEDLE + CONTEXT;
// The prefix, then before= and after= in hex, then text= with the copy in brackets.
constexpr std::size_t HIT_LINE_SIZE = HIT_LINE_PREFIX + 8 + 2 * CONTEXT + 7 + 2 * CONTEXT + 6 +
                                      CONTEXT + 1 + CONTEXT_NEEDLE + 3 + 1 + CONTEXT + 1;

struct needle {
    const unsigned char *bytes; // inside the scratch mapping
    std::size_t len;
    long hits;
};

// One mapping of our own holds the needles and the read buffer: the only memory the scan writes
// secrets into, so the only memory it leaves out, and wipes afterwards.
struct scratch {
    unsigned char *base = nullptr;
    std::size_t size = 0;

    bool map(std::size_t n) {
        void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return false;
        base = static_cast<unsigned char *>(p);
        size = n;
        return true;
    }
    bool holds(std::uintptr_t a) const {
        std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(base);
        return base != nullptr && a >= lo && a < lo + size;
    }
    void release() {
        if (base == nullptr)
            return;
        explicit_bzero(base, size);
        munmap(base, size);
        base = nullptr;
    }
};

// The list's items as [start, len) pairs; false when malformed.
bool split(const char *list, std::size_t *starts, std::size_t *lens, int *count) {
    *count = 0;
    if (list == nullptr || *list == '\0')
        return false;
    std::size_t i = 0;
    for (;;) {
        std::size_t start = i;
        while (list[i] != '\0' && list[i] != ',')
            ++i;
        std::size_t len = i - start;
        if (len == 0 || len > MAX_NEEDLE || *count == MAX_NEEDLES)
            return false;
        starts[*count] = start;
        lens[*count] = len;
        ++*count;
        if (list[i] == '\0')
            return true;
        ++i;
    }
}

// /proc/self/maps, whole, into the scratch mapping `m`; its length, or 0.
std::size_t read_maps(scratch &m) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t len = 0;
    for (;;) {
        if (len + 1 >= m.size) {
            len = 0; // does not fit: no scan rather than half a scan
            break;
        }
        ssize_t n = read(fd, m.base + len, m.size - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<std::size_t>(n);
    }
    close(fd);
    if (len > 0)
        m.base[len] = '\0';
    return len;
}

// The hit line's room, rounded up so that the page-map entries after it are aligned; room for
// the entries of one read (a chunk and the overlap, in pages of 4 KiB or larger).
constexpr std::size_t HIT_LINE_ROOM = (HIT_LINE_SIZE + 7) / 8 * 8;
constexpr std::size_t PAGE_BITS_SIZE = ((SCAN_CHUNK + MAX_NEEDLE) / 4096 + 2) * 8;

// False when no page of [pos, pos + len) is present or swapped out: such a page was never
// written by this process and holds zeros or what its file holds, and reading it would only map
// it in (the sanitizers reserve hundreds of MiB that they never touch, which made every scan of
// theirs take over a second). True when the page map cannot tell.
bool ever_written(int pagemap, std::uintptr_t pos, std::size_t len, std::uint64_t *bits) {
    if (pagemap < 0)
        return true;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = pos / page, last = (pos + len - 1) / page;
    const std::size_t count = static_cast<std::size_t>(last - first + 1);
    if (count * 8 > PAGE_BITS_SIZE)
        return true;
    ssize_t got = pread(pagemap, bits, count * 8, static_cast<off_t>(first * 8));
    if (got != static_cast<ssize_t>(count * 8))
        return true;
    for (std::size_t i = 0; i < count; ++i)
        if (bits[i] & (std::uint64_t{3} << 62)) // bit 63 present, bit 62 swapped
            return true;
    return false;
}

struct region {
    std::uintptr_t start, end;
    bool writable;
    const char *path; // "[anon]" for none
    std::size_t path_len;
};

// One line of /proc/self/maps: "start-end perms offset dev inode   pathname".
bool parse_line(const char *line, const char *eol, region *r) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    int consumed = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s%n", &start, &end, perms, &consumed) < 3 ||
        consumed <= 0)
        return false;
    const char *p = line + consumed;
    while (p < eol && *p == ' ')
        ++p;
    r->start = start;
    r->end = end;
    r->writable = perms[1] == 'w';
    if (p == eol) {
        r->path = "[anon]";
        r->path_len = 6;
    } else {
        r->path = p;
        r->path_len = static_cast<std::size_t>(eol - p);
    }
    return true;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Appends `len` bytes as hex digits, two per byte.
char *put_hex(char *out, const unsigned char *bytes, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        *out++ = HEX_DIGITS[bytes[i] >> 4];
        *out++ = HEX_DIGITS[bytes[i] & 15];
    }
    return out;
}

// Appends `len` bytes as text: printable ASCII as it is, every other byte as ".".
char *put_text(char *out, const unsigned char *bytes, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i)
        *out++ = bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    return out;
}

// One hit line, with the bytes around the copy: they tell which code left it (an argument
// block, a request line, a register spill...). The line is built in `line`, inside the scratch
// mapping, since it holds the secret itself; the context is read afresh from /proc/self/mem,
// `window` (CONTEXT_WINDOW bytes of scratch) receiving it.
void report_hit(int fd, const char *label, int index, const region &r, std::uintptr_t at,
                std::size_t len, int mem, unsigned char *window, char *line) {
    int n = std::snprintf(line, HIT_LINE_SIZE, "hit %s needle=%d region=%.*s offset=0x%lx", label,
                          index + 1, static_cast<int>(r.path_len), r.path,
                          static_cast<unsigned long>(at - r.start));
    if (n <= 0)
        return;
    char *out = line + std::min(static_cast<std::size_t>(n), HIT_LINE_PREFIX);
    const std::size_t before = std::min<std::uintptr_t>(CONTEXT, at - r.start);
    const std::size_t shown = std::min(len, CONTEXT_NEEDLE);
    const std::size_t after = std::min<std::uintptr_t>(CONTEXT, r.end - (at + len));
    const std::size_t want = before + len + after; // at most CONTEXT_WINDOW
    ssize_t got = pread(mem, window, want, static_cast<off_t>(at - before));
    if (got == static_cast<ssize_t>(want)) {
        const unsigned char *needle_at = window + before;
        const unsigned char *after_at = needle_at + len;
        std::memcpy(out, " before=", 8);
        out = put_hex(out + 8, window, before);
        std::memcpy(out, " after=", 7);
        out = put_hex(out + 7, after_at, after);
        std::memcpy(out, " text=", 6);
        out = put_text(out + 6, window, before);
        *out++ = '[';
        out = put_text(out, needle_at, shown);
        if (shown < len) {
            std::memcpy(out, "...", 3);
            out += 3;
        }
        *out++ = ']';
        out = put_text(out, after_at, after);
    } else {
        const char unread[] = " (context unreadable)";
        std::memcpy(out, unread, sizeof unread - 1);
        out += sizeof unread - 1;
    }
    *out++ = '\n';
    write_all(fd, line, static_cast<std::size_t>(out - line));
}

} // namespace

bool check_needles(const char *list, char *err, std::size_t err_size) {
    std::size_t starts[MAX_NEEDLES], lens[MAX_NEEDLES];
    int count = 0;
    if (!split(list, starts, lens, &count)) {
        std::snprintf(err, err_size,
                      "QUILLET_FI_SCAN must hold 1 to %d comma-separated non-empty secrets of at "
                      "most %zu bytes",
                      MAX_NEEDLES, MAX_NEEDLE);
        return false;
    }
    return true;
}

long scan_memory(const char *list, const char *label, int report_fd) {
    std::size_t starts[MAX_NEEDLES], lens[MAX_NEEDLES];
    int count = 0;
    if (!split(list, starts, lens, &count))
        return -1;

    std::size_t longest = 0;
    for (int i = 0; i < count; ++i)
        longest = lens[i] > longest ? lens[i] : longest;
    const std::size_t overlap = longest - 1; // a needle may straddle two reads

    scratch work, maps;
    // Needles, the read buffer (a chunk and the overlap), the context window and the hit line.
    const std::size_t work_size = MAX_NEEDLES * MAX_NEEDLE + SCAN_CHUNK + MAX_NEEDLE +
                                  CONTEXT_WINDOW + HIT_LINE_ROOM + PAGE_BITS_SIZE;
    if (!work.map(work_size) || !maps.map(MAPS_LIMIT)) {
        work.release();
        maps.release();
        return -1;
    }
    needle needles[MAX_NEEDLES];
    for (int i = 0; i < count; ++i) {
        unsigned char *dst = work.base + static_cast<std::size_t>(i) * MAX_NEEDLE;
        for (std::size_t k = 0; k < lens[i]; ++k)
            dst[k] = static_cast<unsigned char>(list[starts[i] + lens[i] - 1 - k]);
        needles[i] = needle{dst, lens[i], 0};
    }
    unsigned char *buf = work.base + MAX_NEEDLES * MAX_NEEDLE;
    unsigned char *window = buf + SCAN_CHUNK + MAX_NEEDLE;
    char *hit_line = reinterpret_cast<char *>(window + CONTEXT_WINDOW);

    long total = -1;
    int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC); // -1: read every page
    std::uint64_t *page_bits = reinterpret_cast<std::uint64_t *>(hit_line + HIT_LINE_ROOM);
    std::size_t maps_len = mem >= 0 ? read_maps(maps) : 0;
    if (maps_len > 0) {
        total = 0;
        const char *line = reinterpret_cast<const char *>(maps.base);
        const char *text_end = line + maps_len;
        while (line < text_end) {
            const char *eol = static_cast<const char *>(std::memchr(line, '\n', text_end - line));
            if (eol == nullptr)
                eol = text_end;
            region r;
            if (parse_line(line, eol, &r) && r.writable && r.end - r.start <= MAX_REGION) {
                std::uintptr_t pos = r.start;
                while (pos < r.end) {
                    std::size_t want = SCAN_CHUNK + overlap;
                    if (want > r.end - pos)
                        want = r.end - pos;
                    if (!ever_written(pagemap, pos, want, page_bits)) {
                        pos += want < SCAN_CHUNK ? want : SCAN_CHUNK;
                        continue;
                    }
                    ssize_t got = pread(mem, buf, want, static_cast<off_t>(pos));
                    if (got <= 0) { // an unreadable page: go on with the next one
                        std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
                        pos = (pos / page + 1) * page;
                        continue;
                    }
                    std::size_t n = static_cast<std::size_t>(got);
                    for (int i = 0; i < count; ++i) {
                        const std::size_t len = needles[i].len;
                        std::size_t off = 0;
                        while (off + len <= n && off < SCAN_CHUNK) {
                            const void *found = memmem(buf + off, n - off, needles[i].bytes, len);
                            if (found == nullptr)
                                break;
                            off = static_cast<std::size_t>(
                                static_cast<const unsigned char *>(found) - buf);
                            if (off >= SCAN_CHUNK)
                                break; // the next read starts there and finds it
                            std::uintptr_t at = pos + off;
                            if (!work.holds(at) && !maps.holds(at)) {
                                ++needles[i].hits;
                                report_hit(report_fd, label, i, r, at, len, mem, window, hit_line);
                            }
                            ++off;
                        }
                    }
                    // A short read stopped at an unreadable page; the next read fails there.
                    pos += n < want && n < SCAN_CHUNK ? n : SCAN_CHUNK;
                }
            }
            line = eol + 1;
        }
        for (int i = 0; i < count; ++i) {
            char out[256];
            int n = std::snprintf(out, sizeof out, "scan %s needle=%d hits=%ld\n", label, i + 1,
                                  needles[i].hits);
            if (n > 0)
                write_all(report_fd, out, static_cast<std::size_t>(n));
            total += needles[i].hits;
        }
    }
    if (mem >= 0)
        close(mem);
    if (pagemap >= 0)
        close(pagemap);
    work.release();
    maps.release();
    return total;
}

} // namespace fi
