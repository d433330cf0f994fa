#pragma once

// A small export ledger with a known history, for the tests of what the
// exporter and the window show of it. The ledger's own header stays out of
// this one: the run's headers, which those tests include, name their types
// alike.

#include <filesystem>

namespace marendo::testing {

// What write_sample_history put in the ledger (times are this machine's):
//  - 15 November 2026 02:00, since last time: "ประตูหน้า" read and wrote 2,
//    file `nightly`: employee 1001 at 2026-11-14 17:30:05+07:00 (fingerprint)
//    and 1002 at 2026-11-14 17:45:00+07:00;
//  - 1 December 2026 09:00, 1 to 30 November 2026: "ประตูหน้า" read and wrote
//    3, "ประตูหลัง" failed ("  ✗ ประตูหลัง: เชื่อมต่อไม่ได้"), file
//    `november`: 1001 at 2026-11-13 08:00:00+07:00 and 2026-11-14 08:01:22+07:00
//    (face), 1002 at 2026-11-14 08:02:00+07:00.
struct SampleHistory {
    std::filesystem::path nightly, november;
};

// Writes that history into the ledger `ledger` (made when missing), its
// files into `folder`.
SampleHistory write_sample_history(const std::filesystem::path& ledger,
                                   const std::filesystem::path& folder);

}  // namespace marendo::testing
