// Self-update: the control plane's announced version, the program for this machine downloaded
// beside the running one (updatefiles.h) and renamed into its place, but only forward. The
// announced text equal to our own is up to date before anything is parsed (a development build
// told "dev" too); a development build only shows any other; elsewhere both are parsed as semantic
// versions (semver.h), one that does not parse (the empty text included) is an invalid response,
// and only a newer one is downloaded, an older one only with --allow-downgrade. The download must
// be an executable for this machine (executable.h), signed like this one (codesign.h), and must
// answer `<file> version` with the announced version (trialrun.h) before it is renamed into place.
// What each check stops and costs: docs/security.md, "Self-update installs only a newer program
// that runs, signed like this one"; the command's promises: docs/cli.md, "velmaron update".
//
// The previous program is kept. Just before the rename the running program's file is copied,
// under a random temporary name and then renamed, to `<exe>.previous` (0755, replacing the one
// kept before); a failure stops the update with nothing replaced. `update --rollback` copies
// `.previous` to a temporary file, checks it like a download (headers, signature, trial run with
// the version it reports), keeps the running program as the new `.previous` and renames the copy
// into place, so a second rollback undoes the first and no program that ran is thrown away.
// `uninstall` removes `.previous`. After an update or a rollback, when `launchctl list` knows the
// agent, the command prints the `launchctl kickstart -k` line that restarts it; it never restarts
// the daemon itself. Why: an update that installs a release that fails later must be undoable on
// the device without the control plane. Cost: a second copy of the program on disk, and the
// copy's time on every update.
#pragma once

#include <string>
#include <vector>

// `velmaron update [--allow-downgrade] [--rollback]`.
int cmdUpdate(const std::vector<std::string>& args);
