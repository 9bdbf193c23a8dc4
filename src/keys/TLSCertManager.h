#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Expected.h"
#include "keys/TLSIdentity.h"

// The server's self-signed TLS identity: its folder, the PEM certificate and
// key made with /usr/bin/openssl on first run, their import into a TLSIdentity
// through a one-time PKCS#12 file, and the certificate's fingerprint.
// Stateless; nothing here ends the process. A failure comes back as its one
// log line for the caller to log; the openssl child's standard error is logged
// where it is read (runProgram).
namespace TLSCertManager {

using Env = std::map<std::string, std::string>;

// Paths are derived from the environment at each call (support folder, see
// Paths::supportDirectory), so a changed HOME or XDG_DATA_HOME takes effect.
std::string baseDir();
std::string certPath();
std::string keyPath();

// Makes sure the folder exists with mode 0700, generates the PEM pair when
// either file is missing (an existing pair is never replaced), and loads it.
// A failed generation is logged and the load still tried, so its own failure
// is the one returned.
Expected<TLSIdentity> ensureIdentity();

// SHA-256 of the certificate's DER bytes as 64 lower-case hex digits, or
// nothing when the PEM file cannot be read or its body is not strict Base64.
// An optional, not an Expected: no caller reports why, the status shows
// "none" and start-up leaves the line out.
std::optional<std::string> certFingerprintHex();

// ---- Building blocks of the two entry points, public for tests. ----

// Creates the base folder (and missing parents) or resets its mode to 0700;
// failures are left for the later steps to report.
void ensureBaseDir();

// Runs /usr/bin/openssl with `args` (no shell) and returns its exit status
// (128 + signal number when a signal ended it), or -1 when it cannot start.
// `env` entries are added to this process's environment, replacing variables
// of the same name. Both output streams are drained while the child runs; a
// failed child's standard error is logged (first 200 characters).
int32_t runOpenssl(const std::vector<std::string>& args,
                   const std::optional<Env>& env = std::nullopt);

// runOpenssl for any executable; log lines name the executable's file name.
int32_t runProgram(const std::string& executable, const std::vector<std::string>& args,
                   const std::optional<Env>& env);

// Writes a new RSA 2048 self-signed certificate and key (mode 0600), logging
// "TLS cert generated at <path>"; fails with "TLS cert openssl req failed".
Expected<void> generateSelfSigned();

// Exports the PEM pair to a temporary passphrase-protected PKCS#12 file in the
// temporary folder and imports it; the file is deleted on every path. Fails
// with "TLS p12 export failed" (and why, when it is not openssl's), "TLS p12
// file missing" or importPKCS12's line.
Expected<TLSIdentity> loadIdentityViaP12();

// Imports PKCS#12 bytes protected by `passphrase`; fails with "TLS
// PKCS12Import failed status=<n>" (the library's packed error code, 0 for a
// file without both a certificate and its key).
Expected<TLSIdentity> importPKCS12(std::span<const uint8_t> der, const std::string& passphrase);

// A random (version 4) UUID in its 36-character upper-case form; fails with
// "random generator failed".
Expected<std::string> randomUUIDString();

std::string sha256Hex(std::span<const uint8_t> bytes);

}  // namespace TLSCertManager
