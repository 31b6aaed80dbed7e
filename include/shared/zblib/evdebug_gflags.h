// The daily global-flags check, for a host program's scheduler.
//
// Windows-style per-image debugging settings ("GlobalFlag" and the rest of an
// executable's key under "Image File Execution Options") live in the settings
// store. The check gives those of the product's executables (files of
// "Base"/"dBASEHOME") a lifetime: it notes in "~Runtime\gflags" when it first
// saw one and deletes the image's key "Zbd"/"GflagExpireDays" days (default 7)
// later. It then writes the decoded flags of the images it reports, and the
// machine-wide "GlobalFlag", into "GlobalFlagInfo.log" in the log folder
// (built complete under "GlobalFlagInfo.log.tmp", then moved into place).
//
// Not locked: call it from one scheduler thread. "Zbd"/"disablegflagcheck"
// non-zero switches it off.
#pragma once

// Does the work at most once per 24 hours in a process. 1 when it skipped the
// work (too early) or found no image keys at all, else 0 (done, switched off
// or failed: failures are logged).
extern "C" int CheckGlobalFlags_OnTimer();
