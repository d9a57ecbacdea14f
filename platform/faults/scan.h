// The memory scan that makes wipes observable: counts the copies of given secrets in the process.
//
// The secrets come as one text, comma separated, each written reversed, so that the text itself
// (the environment variable QUILLET_FI_SCAN) holds no copy. Each needle is rebuilt in the
// scanner's own mapping, every writable region of /proc/self/maps is read through
// /proc/self/mem (unreadable pages and sanitizer poisoning do not get in the way), and every
// occurrence outside the scanner's own mapping is counted; then that mapping is wiped.
// Writable regions larger than MAX_REGION are sanitizer shadow memory and are skipped.
//
// Report lines, appended with one write each (needles numbered from 1 in the list's order):
//   hit LABEL needle=I region=<pathname or [anon]> offset=0x<offset into the region>
//       before=<hex> after=<hex> text=<before>[<the copy>]<after>
//                                        (one line: up to 32 bytes of the region on either side
//                                        of the copy, in hex and as text with "." for bytes
//                                        outside printable ASCII; a copy longer than 64 bytes
//                                        is shown by its first 64 and "...")
//   scan LABEL needle=I hits=K          (one per needle, after its hit lines)
#pragma once

#include <cstddef>

namespace fi {

constexpr std::size_t SCAN_CHUNK = std::size_t{1} << 16; // bytes read per pread
constexpr std::size_t MAX_NEEDLE = 8192;                 // longest secret
constexpr int MAX_NEEDLES = 16;                          //
constexpr std::size_t MAX_REGION = std::size_t{1} << 30; // larger writable regions: shadow

// Writes every byte to `fd` (report and trace lines), retrying after signals; errors ignored.
void write_all(int fd, const char *text, std::size_t len);

// Checks the list's form (1 to MAX_NEEDLES non-empty secrets of at most MAX_NEEDLE bytes).
bool check_needles(const char *reversed_list, char *err, std::size_t err_size);

// Scans and appends the report to `report_fd`. Returns the total count of hits over all needles,
// or -1 when the list is malformed or the process's memory cannot be read.
long scan_memory(const char *reversed_list, const char *label, int report_fd);

} // namespace fi
